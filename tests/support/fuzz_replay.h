// Runs a fuzz target over every file of its seed corpus
// (fuzz/corpus/<name>), each as its own traced case; returns how many files
// there were. For the corpus-replay tests. A target that could not get past
// its set-up for any file fails the test. fuzz_replay_seeds runs the named
// files only, for targets whose every input brings a whole adapter up.
#pragma once
#include "wyn_source_dir.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <vector>
#include "support/fuzz_input.h"

// One seed's bytes (empty when there is no such file).
inline std::vector<uint8_t> fuzz_seed(const char *corpus, const char *name)
{
    std::ifstream in(std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus" / corpus / name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void fuzz_replay_file(const std::filesystem::path &file, int (*target)(const uint8_t *, size_t))
{
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(target(bytes.data(), bytes.size()), 0);
}

inline int fuzz_replay_corpus(const char *corpus, int (*target)(const uint8_t *, size_t))
{
    const std::filesystem::path dir = std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus" / corpus;
    int files = 0;
    fuzz_setup_failures() = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        fuzz_replay_file(entry.path(), target);
        ++files;
    }
    EXPECT_EQ(fuzz_setup_failures(), 0) << corpus << ": the target never got past its set-up";
    return files;
}

inline void fuzz_replay_seeds(const char *corpus, std::initializer_list<const char *> names,
                              int (*target)(const uint8_t *, size_t))
{
    const std::filesystem::path dir = std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus" / corpus;
    fuzz_setup_failures() = 0;
    for (const char *name : names) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << "no seed " << name;
        fuzz_replay_file(dir / name, target);
    }
    EXPECT_EQ(fuzz_setup_failures(), 0) << corpus << ": the target never got past its set-up";
}
