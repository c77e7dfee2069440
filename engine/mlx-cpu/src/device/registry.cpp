// The process-wide table of kernels by library and name, filled by kernel files at static
// initialisation or by explicit calls, and read when libraries and kernels are looked up.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "device/internal.h"

namespace device {
namespace detail {
namespace {

struct Registry {
  std::mutex mutex;
  // library -> kernel -> entry; std::less<> lets string_view keys look up without copies.
  std::map<std::string, std::map<std::string, std::shared_ptr<const KernelEntry>, std::less<>>, std::less<>> libraries;
};

// Built on first use, so registrations from other files' static initialisers find it whatever
// the initialisation order; never destroyed, so exit-time code may still look kernels up.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::expected<void, Error> add(std::string_view library, std::string_view kernel, RangeFunction fn,
                               KernelOptions options) {
  if (library.empty() || kernel.empty()) {
    return std::unexpected(Error{"kernel registration needs a library and a kernel name"});
  }
  if (!fn) {
    return std::unexpected(Error{"kernel registration of " + std::string(kernel) + " has no function"});
  }
  if (options.max_threads_per_threadgroup == 0) options.max_threads_per_threadgroup = 1;
  if (options.min_threads_per_task == 0) options.min_threads_per_task = 1;
  auto entry = std::make_shared<KernelEntry>();
  entry->library = std::string(library);
  entry->name = std::string(kernel);
  entry->run = std::move(fn);
  entry->options = options;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto lib = r.libraries.find(library);
  if (lib == r.libraries.end()) lib = r.libraries.emplace(std::string(library), decltype(lib->second){}).first;
  if (lib->second.contains(kernel)) {
    return std::unexpected(
        Error{"kernel " + std::string(kernel) + " is already registered in device library " + std::string(library)});
  }
  lib->second.emplace(std::string(kernel), std::move(entry));
  return {};
}

// Runs a per-threadgroup kernel over a run of threadgroups, stopping once the dispatch failed.
RangeFunction per_threadgroup(ThreadgroupFunction fn) {
  return [fn = std::move(fn)](const Dispatch& d, GroupRange groups) {
    for (std::uint64_t g = groups.begin; g < groups.end; ++g) {
      if (d.failed()) return;
      fn(d, d.threadgroup_position(g));
    }
  };
}

[[noreturn]] void registration_failed(const Error& e) {
  std::fprintf(stderr, "device kernel registration failed: %s\n", e.message.c_str());
  std::abort();
}

}  // namespace

std::shared_ptr<const KernelEntry> find_kernel(std::string_view library, std::string_view kernel) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto lib = r.libraries.find(library);
  if (lib == r.libraries.end()) return nullptr;
  auto k = lib->second.find(kernel);
  return k == lib->second.end() ? nullptr : k->second;
}

bool library_exists(std::string_view library) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.libraries.contains(library);
}

std::vector<std::string> kernel_names(std::string_view library) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  auto lib = r.libraries.find(library);
  if (lib != r.libraries.end()) {
    for (const auto& [name, entry] : lib->second) names.push_back(name);
  }
  return names;
}

}  // namespace detail

std::expected<void, Error> register_kernel(std::string_view library, std::string_view kernel, ThreadgroupFunction fn,
                                           KernelOptions options) {
  if (!fn) return detail::add(library, kernel, nullptr, options);
  return detail::add(library, kernel, detail::per_threadgroup(std::move(fn)), options);
}

std::expected<void, Error> register_range_kernel(std::string_view library, std::string_view kernel, RangeFunction fn,
                                                 KernelOptions options) {
  return detail::add(library, kernel, std::move(fn), options);
}

KernelRegistration::KernelRegistration(std::string_view library, std::string_view kernel, ThreadgroupFunction fn,
                                       KernelOptions options) {
  if (auto r = register_kernel(library, kernel, std::move(fn), options); !r) {
    detail::registration_failed(r.error());
  }
}

KernelRegistration::KernelRegistration(std::string_view library, std::string_view kernel, RangeFunction fn,
                                       KernelOptions options) {
  if (auto r = register_range_kernel(library, kernel, std::move(fn), options); !r) {
    detail::registration_failed(r.error());
  }
}

std::expected<Library, Error> Device::library(std::string_view name) const {
  if (!detail::library_exists(name)) {
    return std::unexpected(Error{"unknown device library " + std::string(name)});
  }
  return Library(std::string(name));
}

std::expected<Kernel, Error> Library::kernel(std::string_view name) const {
  auto entry = detail::find_kernel(name_, name);
  if (!entry) {
    return std::unexpected(Error{"unknown kernel " + std::string(name) + " in device library " + name_});
  }
  return Kernel(std::move(entry));
}

std::vector<std::string> Library::kernel_names() const {
  return detail::kernel_names(name_);
}

const std::string& Kernel::name() const {
  return entry_->name;
}
const std::string& Kernel::library_name() const {
  return entry_->library;
}
std::uint32_t Kernel::max_total_threads_per_threadgroup() const {
  return entry_->options.max_threads_per_threadgroup;
}

}  // namespace device
