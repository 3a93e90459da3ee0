// A stand-in service: the contract's calls of one platform service, each forwarded to our
// real service, which is loaded by its path and kept local (RTLD_LOCAL), so that nothing
// beyond those calls can be found by name. Built with the real service's path in REAL_LIB.
#ifndef PLAIT_STUB_REAL_H
#define PLAIT_STUB_REAL_H

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace stub {

// The real service's call name; a stand-in that cannot reach it has no sound answer.
template <typename Fn> Fn real(const char *name) noexcept
{
    static void *const lib = dlopen(REAL_LIB, RTLD_NOW | RTLD_LOCAL);
    void *fn = lib != nullptr ? dlsym(lib, name) : nullptr;
    if (fn == nullptr) {
        std::fprintf(stderr, "contract stub: %s: %s\n", name, dlerror());
        std::abort();
    }
    return reinterpret_cast<Fn>(fn);
}

} // namespace stub

// Defines name with the header's signature as a forwarder to the real service's name.
#define STUB_FORWARD(ret, name, params, args)                                                      \
    extern "C" __attribute__((visibility("default"))) ret name params noexcept                     \
    {                                                                                              \
        static const auto real_fn = stub::real<decltype(&name)>(#name);                            \
        return real_fn args;                                                                       \
    }

#endif
