// The driver database and loader: service keys in the registry, driver images
// loaded by path with local symbols, DriverEntry, and DriverUnload once the
// driver's last device object is gone.

#include "pnp_manager.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Input and output of FindRange. The caller sets address, and low and high receive the span of the
// loaded image that contains it.
struct ModuleRange {
    const void* address = nullptr;  // any address inside the image
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

// A callback for dl_iterate_phdr. It spans each loaded object from its lowest PT_LOAD start to its
// highest end, and returns 1 to stop at the object holding r->address. For example, segments at
// base+0x0 of size 0x2000 and at base+0x3000 of size 0x500 give [base, base+0x3500).
int FindRange(struct dl_phdr_info* info, size_t, void* data) {
    auto* r = static_cast<ModuleRange*>(data);
    // An object with no PT_LOAD segment keeps low above high, so the containment test fails for
    // it.
    std::uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        low = std::min(low, start);
        high = std::max(high, start + ph.p_memsz);
    }
    auto a = reinterpret_cast<std::uintptr_t>(r->address);
    if (low <= a && a < high) {
        r->low = low;
        r->high = high;
        return 1;
    }
    return 0;
}

// The text after the last slash, or the whole path if there is none. For example,
// drivers/fwsample.sys gives fwsample.sys.
std::string BaseName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace

// Services are keyed by their upper-cased name, so lookups ignore case. installOrder records a
// name only on its first install, while a reinstall replaces the stored service.
void PnpManager::Install(const DriverService& service) {
    const std::u16string key = Upper(service.name);
    if (services.find(key) == services.end()) installOrder.push_back(service.name);
    services[key] = service;
    const std::u16string serviceKey = simreg::ServiceKeyPath(service.name);
    simreg::CreateKey(serviceKey + u"\\Parameters");
    simreg::SetValue(serviceKey, u"Type", simreg::Dword(1));
    simreg::SetValue(serviceKey, u"Start", simreg::Dword(3));
    simreg::SetValue(serviceKey, u"ErrorControl", simreg::Dword(1));
    // Built-in services have no image, but the registry still gets a readable ImagePath.
    const std::string image = service.imagePath.empty() ? "(built in)" : service.imagePath;
    simreg::SetValue(serviceKey, u"ImagePath", simreg::ExpandSz(simreg::ToU16(image)));
    // Parameter values go under the service's Parameters key, where fwsample's DriverEntry reads
    // ChildCount.
    for (const auto& [name, value] : service.parameters) simreg::SetValue(serviceKey + u"\\Parameters", name, value);
}

const DriverService* PnpManager::Installed(const std::u16string& service) const {
    auto it = services.find(Upper(service));
    return it == services.end() ? nullptr : &it->second;
}

LoadedDriver* PnpManager::Loaded(const std::u16string& service) {
    auto it = drivers.find(Upper(service));
    return it == drivers.end() ? nullptr : it->second.get();
}

NTSTATUS PnpManager::Load(const std::u16string& name) {
    // A driver that is already loaded returns success without running DriverEntry again.
    if (Loaded(name)) return STATUS_SUCCESS;
    const DriverService* svc = Installed(name);
    if (svc == nullptr) {
        Log("driver " + Narrow(name) + " is not installed");
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto d = std::make_unique<LoadedDriver>();
    d->service = *svc;
    d->registryPath = simreg::ServiceKeyPath(svc->name);
    PDRIVER_INITIALIZE entry = svc->entry;
    void* base = nullptr;
    if (!svc->imagePath.empty()) {
        // RTLD_NOW resolves every symbol at load, so unresolved imports fail here. RTLD_LOCAL
        // keeps one image's symbols from resolving another image's references.
        d->library = dlopen(svc->imagePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (d->library == nullptr) {
            const char* err = dlerror();
            Log("cannot load driver image " + svc->imagePath + ": " + (err ? err : "unknown error"));
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // Only the exported DriverEntry is looked up; fwsample gives it default visibility so it
        // is found.
        entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(d->library, "DriverEntry"));
        if (entry == nullptr) {
            Log("driver image " + svc->imagePath + " has no DriverEntry");
            dlclose(d->library);
            return STATUS_INVALID_PARAMETER;
        }
        // The image's span is found from the address of DriverEntry. If no span is found, base
        // stays null and no module is registered, but loading continues.
        ModuleRange range;
        range.address = reinterpret_cast<const void*>(entry);
        dl_iterate_phdr(FindRange, &range);
        d->module = BaseName(svc->imagePath);
        if (range.high > range.low) {
            base = reinterpret_cast<void*>(range.low);
            simk::RegisterModule(d->module, base, range.high - range.low);
        }
    } else {
        d->module = Narrow(svc->name) + ".sys";
    }
    // Reached only by a built-in service with a null entry, since an image without DriverEntry has
    // already returned.
    if (entry == nullptr) {
        Log("driver " + Narrow(name) + " has neither an image nor an entry point");
        return STATUS_INVALID_PARAMETER;
    }
    d->object = simk::CreateDriverObject(svc->name, d->registryPath, d->module, base);
    UNICODE_STRING path;
    // Length is in bytes, two per UTF-16 unit, with no terminator counted. The buffer points into
    // d->registryPath, which lives as long as the LoadedDriver.
    path.Length = static_cast<USHORT>(d->registryPath.size() * 2);
    path.MaximumLength = path.Length;
    path.Buffer = d->registryPath.data();
    NTSTATUS status = entry(d->object, &path);
    // On failure the driver object and the image are released and nothing goes into drivers, so a
    // later Load starts again from scratch.
    if (!NT_SUCCESS(status)) {
        Log("DriverEntry of " + Narrow(name) + " failed: " + Hex(status));
        driverEvents.push_back("failed " + Narrow(name));
        simk::DeleteDriverObject(d->object);
        if (d->library) {
            simk::UnregisterModule(d->module);
            dlclose(d->library);
        }
        return status;
    }
    Log("loaded driver " + Narrow(name));
    driverEvents.push_back("load " + Narrow(name));
    // Stored only after DriverEntry succeeds, under the upper-cased name used by Loaded.
    drivers[Upper(name)] = std::move(d);
    return STATUS_SUCCESS;
}

// A driver that still has device objects is always kept. Without all, a driver whose servedDevice
// is false is kept too. With all, every driver without devices is unloaded, and drivers still
// holding devices are logged.
void PnpManager::UnloadUnused(bool all) {
    for (auto it = drivers.begin(); it != drivers.end();) {
        LoadedDriver& d = *it->second;
        if ((!d.servedDevice && !all) || simk::DriverHasDevices(d.object)) {
            if (all && simk::DriverHasDevices(d.object)) {
                Log("driver " + Narrow(d.service.name) + " still has device objects at shutdown");
            }
            ++it;
            continue;
        }
        // DriverUnload runs before the driver object is deleted and before dlclose, while its code
        // is still mapped.
        if (d.object->DriverUnload) d.object->DriverUnload(d.object);
        simk::DeleteDriverObject(d.object);
        if (d.library) {
            simk::UnregisterModule(d.module);
            dlclose(d.library);
        }
        Log("unloaded driver " + Narrow(d.service.name));
        driverEvents.push_back("unload " + Narrow(d.service.name));
        it = drivers.erase(it);
    }
}

}  // namespace sim
