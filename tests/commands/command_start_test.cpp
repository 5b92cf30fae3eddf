// What a command's start loads: the commands carry the library and the C++
// runtime in themselves, so the only shared objects a start maps are the C
// library and its loader (a run of qwsubmit is mostly its start).
#include <gtest/gtest.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// What the loader reads of an ELF file: the names of the shared objects it
// needs, the other entries of its dynamic section, and whether it has a
// segment made read-only once it is relocated.  why is set when the file
// cannot be read as a 64-bit ELF file with a dynamic section.
struct DynamicView {
    std::vector<std::string> needed;
    std::vector<Elf64_Dyn> entries;
    bool relro = false;
};

DynamicView dynamic_of(const char* path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DynamicView view;
    Elf64_Ehdr eh;
    if (image.size() < sizeof eh || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        why = "not an ELF file";
        return view;
    }
    std::memcpy(&eh, image.data(), sizeof eh);
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shoff + static_cast<std::size_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > image.size() ||
        eh.e_phentsize != sizeof(Elf64_Phdr) ||
        eh.e_phoff + static_cast<std::size_t>(eh.e_phnum) * sizeof(Elf64_Phdr) > image.size()) {
        why = "not a 64-bit ELF file with section and program headers";
        return view;
    }
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_GNU_RELRO && ph.p_memsz > 0) view.relro = true;
    }
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr dyn = section(i);
        if (dyn.sh_type != SHT_DYNAMIC || dyn.sh_link >= eh.e_shnum) continue;
        const Elf64_Shdr str = section(dyn.sh_link);
        if (dyn.sh_offset + dyn.sh_size > image.size() || str.sh_offset + str.sh_size > image.size()) break;
        for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= dyn.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, image.data() + dyn.sh_offset + at, sizeof d);
            if (d.d_tag == DT_NULL) break;
            view.entries.push_back(d);
            if (d.d_tag == DT_NEEDED && d.d_un.d_val < str.sh_size)
                view.needed.emplace_back(image.c_str() + str.sh_offset + d.d_un.d_val);
        }
        return view;
    }
    why = "no dynamic section";
    return view;
}

// The value of a dynamic entry's tag (0 when the file has none).
std::uint64_t dynamic_value(const DynamicView& view, std::int64_t tag) {
    for (const Elf64_Dyn& d : view.entries)
        if (d.d_tag == tag) return d.d_un.d_val;
    return 0;
}

[[maybe_unused]] bool is_c_library(const std::string& name) {
    return name.rfind("libc.so", 0) == 0 || name.rfind("ld-linux", 0) == 0;
}

}  // namespace

// The submission command and the two queries a user runs most: each needs
// the C library and nothing else (not the maths library, whose few calls
// the C++ runtime makes are linked in, nor the C++ runtime, nor the shared
// form of the common library).  Sanitizer builds link their runtimes
// shared, so the check holds for the release build.
TEST(CommandStart, CommandsLoadOnlyTheCLibrary) {
#ifndef QW_COMMANDS_WITHOUT_LIBM
    GTEST_SKIP() << "this build links the commands with the shared runtimes";
#else
    for (const char* program : {QW_SUBMIT_PATH, QW_QWQ_PATH, QW_STATUS_PATH}) {
        std::string why;
        const std::vector<std::string> needed = dynamic_of(program, why).needed;
        ASSERT_TRUE(why.empty()) << program << ": " << why;
        ASSERT_FALSE(needed.empty()) << program << " names no shared object at all";
        for (const std::string& name : needed) EXPECT_TRUE(is_c_library(name)) << program << " loads " << name;
    }
#endif
}

// What is cut from a start keeps the programs' hardening: each command and
// the starter stays a position-independent executable (loaded at a random
// address), has its calls into the C library bound at its start rather than
// at each first call, and so its whole table of them made read-only with
// the rest of the relocated data.  Holds for every build.
TEST(CommandStart, CommandsStayPositionIndependentAndReadOnlyOnceLoaded) {
    for (const char* program : {QW_SUBMIT_PATH, QW_QWQ_PATH, QW_STATUS_PATH, QW_STARTER_PATH}) {
        std::string why;
        const DynamicView view = dynamic_of(program, why);
        ASSERT_TRUE(why.empty()) << program << ": " << why;
        const std::uint64_t flags = dynamic_value(view, DT_FLAGS), flags_1 = dynamic_value(view, DT_FLAGS_1);
        EXPECT_TRUE(flags_1 & DF_1_PIE) << program << " is not a position-independent executable";
        EXPECT_TRUE((flags & DF_BIND_NOW) || (flags_1 & DF_1_NOW)) << program << " binds its calls lazily";
        EXPECT_TRUE(view.relro) << program << " has no segment made read-only after relocation";
    }
}
