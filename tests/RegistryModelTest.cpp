// Seeded random operation sequences, checked against the registry model.
// KELO_MODEL_SEED and KELO_MODEL_SEQUENCES choose the first seed and how many
// sequences run; a failure prints the seed that reproduces it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/model/RegistryModel.h"
#include "tests/support/TestSupport.h"

namespace {

std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(RegistryModel, random_sequences_match_the_model) {
  const std::uint64_t firstSeed = FromEnvironment("KELO_MODEL_SEED", 20261222);
  const std::uint64_t sequences = FromEnvironment("KELO_MODEL_SEQUENCES", 5000);
  constexpr std::size_t kLength = 80;
  for (std::uint64_t seed = firstSeed; seed < firstSeed + sequences; ++seed) {
    const std::string error = kelo_model::RunAndCompare(kelo_model::RandomOps(seed, kLength));
    ASSERT_EQ(error, "") << "seed " << seed << "; reproduce with KELO_MODEL_SEED=" << seed
                         << " KELO_MODEL_SEQUENCES=1";
  }
  kelo_test::ReportFigure("model: " + std::to_string(sequences) + " sequences x " +
                          std::to_string(kLength) + " operations from seed " +
                          std::to_string(firstSeed));
}

// Fixed sequences the random ones may rarely reach.
TEST(RegistryModel, chosen_sequences_match_the_model) {
  using kelo_model::Op;
  using kelo_model::OpKind;
  const std::uint64_t kMax = ~0ull;
  const std::vector<std::vector<Op>> sequences = {
      // open, torn down, reused, left to the destructor
      {{OpKind::kGetFuture, 5, 0, 0},
       {OpKind::kDestoryNode, 5, 0, 0},
       {OpKind::kGetFuture, 5, 0, 0},
       {OpKind::kGetPromise, 5, 0, 0}},
      // producer lets go after the teardown of its taken entry
      {{OpKind::kGetPromise, kMax, 0, 0},
       {OpKind::kGetFuture, kMax, 0, 0},
       {OpKind::kDestoryAll, 0, 0, 0},
       {OpKind::kDropPromise, 0, 0, 0}},
      // value set, then a refused second getPromise, then teardown of an absent id
      {{OpKind::kGetPromise, 0, 0, 0},
       {OpKind::kSetValue, 0, 0, 7},
       {OpKind::kGetPromise, 0, 0, 0},
       {OpKind::kDestoryNode, 3, 0, 0},
       {OpKind::kDump, 0, 0, 0}},
  };
  for (const auto& ops : sequences) EXPECT_EQ(kelo_model::RunAndCompare(ops), "");
}

}  // namespace
