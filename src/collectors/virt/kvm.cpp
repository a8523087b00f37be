/*
 * Reports a host's KVM readiness as four checks that share one evidence object: whether /dev/kvm
 * exists, which KVM modules are loaded, how many qemu processes run and where qemu-system-x86_64
 * is found.
 */
#include "collectors/virt/virt.h"

namespace tamro::collectors {

core::Result<std::vector<core::CheckResult>> CollectKVMChecks(const core::Context&, core::Time t,
                                                              const config::CollectorRaw& settings,
                                                              const VirtHost& host) {
  // A disabled collector gives an empty list rather than an error; the context is not used.
  if (settings.enabled != "true") return std::vector<core::CheckResult>{};
  const bool devKVM = host.exists("/dev/kvm");
  const auto modules = loadedKVMModules(host);
  std::vector<virtProcess> own;
  const size_t qemuCount = qemuProcessesOn(host, own).size();
  const auto binary = host.findExecutable("qemu-system-x86_64");

  core::Json ev = core::Json::object();
  ev["resource"] = "kvm";
  ev["dev_kvm"] = devKVM;
  // The modules field is null when loadedKVMModules gives no value, and an empty array when it
  // gives an empty list.
  ev["modules"] = modules ? core::Json(*modules) : core::Json(nullptr);
  ev["qemu_process_count"] = qemuCount;
  // When the executable is not found, qemu_binary is an empty string.
  ev["qemu_binary"] = binary ? *binary : std::string();

  // A missing /dev/kvm is a warning, not critical; kvm_available and dev_kvm_present carry this
  // same state and message.
  const std::string devState = devKVM ? "ok" : "warning";
  const std::string devOutput =
      devKVM ? "/dev/kvm disponivel" : "/dev/kvm nao encontrado -- KVM indisponivel neste host";
  std::string moduleOutput = "Nenhum modulo kvm/kvm_intel/kvm_amd carregado";
  const bool anyModule = modules && !modules->empty();
  if (anyModule) {
    moduleOutput = "Modulo(s) KVM carregados: ";
    // Modules are joined with ", " in the order given, e.g. "kvm, kvm_intel".
    for (size_t i = 0; i < modules->size(); ++i) moduleOutput += (i ? ", " : "") + (*modules)[i];
  }
  // Each check gets its own copy of ev.
  auto check = [&](const char* name, std::string state, std::string output) {
    return core::CheckResult{"pexil-agent", name, std::move(state), std::move(output), ev, t};
  };
  // qemu_processes_detected is always "info", whatever the count.
  return std::vector<core::CheckResult>{
      check("kvm_available", devState, devOutput),
      check("dev_kvm_present", devState, devOutput),
      check("kvm_module_loaded", anyModule ? "ok" : "warning", moduleOutput),
      check("qemu_processes_detected", "info", "Processos qemu-system detectados: " + std::to_string(qemuCount)),
  };
}

}  // namespace tamro::collectors
