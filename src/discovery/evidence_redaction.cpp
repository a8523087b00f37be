/*
 * Cleans each free-text field of a detection by masking URL credentials and then applying the
 * redactor's rules. The command line is first passed through the command-line masking. Evidence
 * JSON is walked recursively, and only string values are cleaned, never object keys.
 */
#include "discovery/evidence_redaction.h"

#include "core/secret_mask.h"

namespace tamro::discovery {
namespace {

void clean(std::string& text, const core::Redactor& redactor) {
  // Empty strings are left as they are.
  if (text.empty()) return;
  text = redactor.Redact(core::mask_url_credentials(text));
}

void cleanJson(Json& v, const core::Redactor& redactor) {
  if (v.is_string()) {
    clean(v.get_ref<std::string&>(), redactor);
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) cleanJson(item, redactor);
  }
}

}  // namespace

void redactEvidence(DiscoveredService& service, const core::Redactor& redactor) {
  if (service.Process) {
    clean(service.Process->Name, redactor);
    service.Process->Cmdline = core::mask_command_line(service.Process->Cmdline);
    clean(service.Process->Cmdline, redactor);
  }
  for (auto& e : service.Endpoints) clean(e, redactor);
  for (auto& s : service.Sockets) clean(s, redactor);
  for (auto& f : service.ConfigFiles) clean(f.Path, redactor);
  clean(service.SystemdUnit, redactor);
  cleanJson(service.Evidence, redactor);
}

}  // namespace tamro::discovery
