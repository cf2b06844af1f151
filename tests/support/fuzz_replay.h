// Runs a fuzz target over every file of its seed corpus
// (fuzz/corpus/<name>), each as its own traced case; returns how many files
// there were. For the corpus-replay tests. A target that could not get past
// its set-up for any file fails the test.
#pragma once
#include "wyn_source_dir.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include "support/fuzz_input.h"

inline int fuzz_replay_corpus(const char *corpus, int (*target)(const uint8_t *, size_t))
{
    const std::filesystem::path dir = std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus" / corpus;
    int files = 0;
    fuzz_setup_failures() = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(target(bytes.data(), bytes.size()), 0);
        ++files;
    }
    EXPECT_EQ(fuzz_setup_failures(), 0) << corpus << ": the target never got past its set-up";
    return files;
}
