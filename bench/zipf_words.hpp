#pragma once
// Text for the benchmarks drawn by Zipf's law, as real text and speech are: a few common words make
// up much of it and a long tail of rare ones the rest. The same on every run for one seed.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tolvarin::bench {

// Speech-like made-up words (2 to 4 consonant-vowel syllables, now and then a closing consonant
// when `closing` is set) after the given common ones, until there are `size` words in rank order.
inline std::vector<std::string> syllable_vocabulary(std::initializer_list<const char*> common, std::size_t size,
                                                    std::mt19937& shape, bool closing = false) {
    std::vector<std::string> vocabulary(common.begin(), common.end());
    const char* consonants = "bdfgklmnprstvz";
    const char* vowels = "aeiou";
    while (vocabulary.size() < size) {
        std::string w;
        for (int s = 0, n = 2 + static_cast<int>(shape() % 3); s < n; ++s) {
            w += consonants[shape() % 14];
            w += vowels[shape() % 5];
        }
        if (closing && shape() % 4 == 0) w += consonants[shape() % 14];
        vocabulary.push_back(std::move(w));
    }
    return vocabulary;
}

// Picks words of a vocabulary given in rank order with the weight 1 / rank.
class ZipfWords {
public:
    ZipfWords(std::vector<std::string> vocabulary, std::mt19937 rng)
        : rng_(std::move(rng)), vocabulary_(std::move(vocabulary)) {
        double sum = 0;
        for (std::size_t r = 1; r <= vocabulary_.size(); ++r) cumulative_.push_back(sum += 1.0 / static_cast<double>(r));
    }

    // `numbers_every`: about one word in that many is followed by a number (0: never).
    std::string sentence(int words, std::uint32_t numbers_every = 0) {
        std::uniform_real_distribution<double> at(0.0, cumulative_.back());
        std::string out;
        for (int i = 0; i < words; ++i) {
            if (i) out += ' ';
            out += vocabulary_[std::lower_bound(cumulative_.begin(), cumulative_.end(), at(rng_)) - cumulative_.begin()];
            if (numbers_every && rng_() % numbers_every == 0) out += std::to_string(rng_() % 2030);
        }
        return out;
    }
    std::uint32_t next() { return rng_(); }

private:
    std::mt19937 rng_;
    std::vector<std::string> vocabulary_;
    std::vector<double> cumulative_;
};

}  // namespace tolvarin::bench
