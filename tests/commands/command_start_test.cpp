// What a command's start loads: the commands carry the library and the C++
// runtime in themselves, so the only shared objects a start maps are the C
// library and its loader (a run of qwsubmit is mostly its start).
#include <gtest/gtest.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The DT_NEEDED names of an ELF file, from its section headers; an empty
// list with a message in why when the file cannot be read as one.
std::vector<std::string> needed_of(const char* path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    Elf64_Ehdr eh;
    if (image.size() < sizeof eh || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        why = "not an ELF file";
        return names;
    }
    std::memcpy(&eh, image.data(), sizeof eh);
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shoff + static_cast<std::size_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > image.size()) {
        why = "not a 64-bit ELF file with section headers";
        return names;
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
            if (d.d_tag == DT_NEEDED && d.d_un.d_val < str.sh_size)
                names.emplace_back(image.c_str() + str.sh_offset + d.d_un.d_val);
        }
        return names;
    }
    why = "no dynamic section";
    return names;
}

bool is_c_library(const std::string& name) {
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
        const std::vector<std::string> needed = needed_of(program, why);
        ASSERT_TRUE(why.empty()) << program << ": " << why;
        ASSERT_FALSE(needed.empty()) << program << " names no shared object at all";
        for (const std::string& name : needed) EXPECT_TRUE(is_c_library(name)) << program << " loads " << name;
    }
#endif
}
