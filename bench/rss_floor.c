/* rss_floor: the resident size that the agent's libraries alone reach.
 *
 *   rss_floor URL
 *
 * Linked like the agent (libcurl, libcrypto, libstdc++, yaml-cpp, RE2, {fmt}), it starts libcurl
 * as the agent does, hashes a few bytes with SHA-256 through EVP (as the agent's ID does) and
 * posts "{}" to URL three times on one handle; then prints its VmRSS and how much of it is file
 * pages (shared libraries), in KiB:
 *   rss_floor rss_kib=N file_kib=N anon_kib=N
 */
#include <curl/curl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

static size_t discard(char *p, size_t s, size_t n, void *u) {
  (void)p;
  (void)u;
  return s * n;
}

static long status_kib(const char *key) {
  char line[256];
  long v = -1;
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, strlen(key)) == 0) sscanf(line + strlen(key), " %ld", &v);
  fclose(f);
  return v;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest("agent", 5, digest, &len, EVP_sha256(), NULL);
  CURL *e = curl_easy_init();
  struct curl_slist *h = curl_slist_append(NULL, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, argv[1]);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  int failed = 0;
  for (int i = 0; i < 3; i++) failed |= curl_easy_perform(e) != CURLE_OK;
  printf("rss_floor rss_kib=%ld file_kib=%ld anon_kib=%ld failed=%d\n", status_kib("VmRSS:"), status_kib("RssFile:"),
         status_kib("RssAnon:"), failed);
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  curl_global_cleanup();
  return 0;
}
