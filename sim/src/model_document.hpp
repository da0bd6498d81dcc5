// A model file's JSON as a tree, with the operators' float arrays read straight into float vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace rksim {

// One float array the reader kept out of the tree: what it held, or where it first held something else.
struct FloatArray {
    enum class Fault { NotANumber, NotFinite };
    std::vector<float> values;            // the entries, while they are all finite float32 numbers
    uint64_t entries = 0;                 // every entry the file lists, stored or not
    std::optional<uint64_t> first_fault;  // index of the first entry that is no float32 value
    Fault fault = Fault::NotANumber;      // what that entry is
};

// A parsed model file. Its operators' `weights` and `bias` arrays can hold millions of numbers, each a
// 16-byte tree node, so they never become nodes: each is a FloatArray, and the tree holds a marker for it
// (see floats_at). Built and read by one thread.
class ModelDocument {
  public:
    // Parses the file; throws ModelError when it is not JSON or nested too deeply.
    ModelDocument(const char* data, size_t size);
    // Takes the tree apart from its leaves up: nlohmann's own destructor allocates a work list as large
    // as the biggest array, which must not fail while an allocation failure unwinds.
    ~ModelDocument();
    ModelDocument(const ModelDocument&) = delete;
    ModelDocument& operator=(const ModelDocument&) = delete;

    const nlohmann::json& root() const { return root_; }

  private:
    class Reader;
    nlohmann::json root_;
    std::deque<FloatArray> arrays_;  // stable addresses: the tree's markers point at them
};

// The float array `v` marks, or null when `v` is an ordinary value. Its values may be moved out once.
FloatArray* floats_at(const nlohmann::json& v);

// The JSON keys whose arrays, inside an operator of an output, the reader keeps as floats.
constexpr const char* kFloatArrayKeys[] = {"weights", "bias"};

}  // namespace rksim
