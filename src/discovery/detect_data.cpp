// Mail, databases and caches: Postfix, PostgreSQL, MySQL/MariaDB, Redis.
#include "discovery/detectors.h"

namespace tamro::discovery {

DiscoveredService detectPostfix(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "postfix");
  // Postfix is matched by its command line, not by an exact process name.
  draft.processCmdline("postfix");
  draft.unit({"postfix.service"});
  draft.ports({25, 465, 587});
  draft.configFiles({"/etc/postfix/main.cf"});
  // The queue can be read without further settings; the status stays as it is.
  if (s.runtime.lookPath("postqueue")) draft.d.Missing.clear();
  // With the port-only rule, a host that only listens on 25, 465 or 587, with no other evidence,
  // is not reported.
  return draft.finish(true);
}

DiscoveredService detectPostgreSQL(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "postgresql");
  draft.process({"postgres"});
  draft.unitPrefix("postgresql");
  draft.ports({5432});
  draft.socketPattern("/var/run/postgresql/.s.PGSQL.*");
  draft.configPattern("/etc/postgresql/*");
  // Only when hasCredentialEnv reports the DSN does the collector become available; otherwise the
  // registry's default status and missing list stay.
  if (hasCredentialEnv(s.runtime, "TAMRO_POSTGRES_DSN", draft.settings)) draft.available();
  return draft.finish(true);
}

DiscoveredService detectMySQL(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "mysql");
  draft.process({"mysqld", "mariadbd"});
  draft.unit({"mysql.service", "mysqld.service", "mariadb.service"});
  draft.ports({3306});
  draft.sockets({"/var/run/mysqld/mysqld.sock", "/run/mysqld/mysqld.sock"});
  draft.configPattern("/etc/mysql/*");
  if (hasCredentialEnv(s.runtime, "TAMRO_MYSQL_DSN", draft.settings)) draft.available();
  return draft.finish(true);
}

DiscoveredService detectRedis(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "redis");
  draft.process({"redis-server"});
  draft.unit({"redis.service", "redis-server.service"});
  draft.ports({6379});
  draft.sockets({"/run/redis/redis-server.sock"});
  draft.configPattern("/etc/redis/*");
  // No step here marks Redis available, so it keeps the registry's default status and missing
  // list.
  return draft.finish(true);
}

}  // namespace tamro::discovery
