// Reads a model file's JSON through nlohmann's SAX interface: the tree for the small fields, float vectors
// for the operators' weight and bias arrays.
#include "model_document.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "model.hpp"
#include "tensor.hpp"

namespace rksim {
namespace {

using nlohmann::json;

// nlohmann-json parses recursively; a file of a million '[' would exhaust the stack before it fails.
constexpr int kMaxNesting = 64;

// Arrays at least this long get their entry count from the pre-scan, so their floats are allocated once.
constexpr uint64_t kLongArray = 1024;

// The entry counts of the text's long arrays, keyed by the order in which their '[' appear.
using LongArrays = std::vector<std::pair<uint64_t, uint64_t>>;

// One pass over the text before parsing: refuses nesting deeper than kMaxNesting, and counts the entries
// of long arrays. The counts are exact for valid JSON; in a malformed file they may be wrong, which costs
// at most a reservation, since the parser refuses the file anyway.
LongArrays scan_text(const char* data, size_t size) {
    struct Open {
        bool array = false;
        uint64_t ordinal = 0;  // among the text's arrays
        uint64_t commas = 0;   // at this level
        bool filled = false;   // holds something
    };
    std::array<Open, kMaxNesting> open{};
    size_t n_open = 0;  // the counting stack; depth alone may dip below 0 in a malformed file
    int depth = 0;
    uint64_t arrays = 0;
    LongArrays long_arrays;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ']' || c == '}') {
            --depth;
            if (n_open == 0) continue;
            const Open& o = open[--n_open];
            const uint64_t entries = o.filled ? o.commas + 1 : 0;
            if (o.array && entries >= kLongArray) long_arrays.emplace_back(o.ordinal, entries);
            continue;
        }
        if (n_open > 0) {
            Open& o = open[n_open - 1];
            if (c == ',')
                o.commas += o.array ? 1 : 0;
            else
                o.filled = true;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) throw ModelError("JSON nested too deeply");
            const uint64_t ordinal = c == '[' ? arrays++ : 0;
            if (n_open < open.size()) open[n_open++] = Open{c == '[', ordinal, 0, false};
        }
    }
    std::sort(long_arrays.begin(), long_arrays.end());
    return long_arrays;
}

// Empties every container from the leaves up, so that no destructor below has anything to walk.
void dismantle(json& v) noexcept {
    if (v.is_array()) {
        auto& entries = v.get_ref<json::array_t&>();
        while (!entries.empty()) {
            dismantle(entries.back());
            entries.pop_back();
        }
    } else if (v.is_object()) {
        auto& members = v.get_ref<json::object_t&>();
        while (!members.empty()) {
            auto last = std::prev(members.end());
            dismantle(last->second);
            members.erase(last);
        }
    }
}

bool is_float_array_key(const std::string& key) {
    return std::any_of(std::begin(kFloatArrayKeys), std::end(kFloatArrayKeys),
                       [&](const char* name) { return key == name; });
}

}  // namespace

// Builds the tree from nlohmann's SAX events, diverting the float arrays. Lives for one parse.
class ModelDocument::Reader : public nlohmann::json_sax<json> {
  public:
    Reader(ModelDocument& doc, LongArrays long_arrays) : doc_(doc), long_arrays_(std::move(long_arrays)) {}

    bool null() override { return other(nullptr); }
    bool boolean(bool v) override { return other(v); }
    bool number_integer(number_integer_t v) override { return number(static_cast<double>(v), v); }
    bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v), v); }
    bool number_float(number_float_t v, const string_t&) override { return number(v, v); }
    bool string(string_t& v) override { return other(std::move(v)); }
    bool binary(binary_t& v) override { return other(std::move(v)); }

    bool start_object(std::size_t) override {
        if (skipping()) {
            push(Frame::Skip);
        } else {
            push(Frame::Object, place(json(json::value_t::object)));
        }
        return true;
    }

    bool key(string_t& k) override {
        if (!frames_.empty() && frames_.back().kind == Frame::Object) frames_.back().key = std::move(k);
        return true;
    }

    bool start_array(std::size_t) override {
        const uint64_t ordinal = arrays_seen_++;
        if (skipping()) {
            push(Frame::Skip);
        } else if (at_float_array()) {
            FloatArray& floats = doc_.arrays_.emplace_back();
            floats.values.reserve(static_cast<size_t>(std::min(entries_hint(ordinal), kMaxElements)));
            // Binary values never come from JSON text, so this marker cannot be forged by a file.
            // json::binary() is not used: when its allocation fails, it destroys a value it never made.
            json& marker = *place(json(json::value_t::binary));
            marker.get_binary().set_subtype(
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&floats)));
            push(Frame::Floats, nullptr, &floats);
        } else {
            push(Frame::Array, place(json(json::value_t::array)));
        }
        return true;
    }

    bool end_object() override { return pop(); }
    bool end_array() override { return pop(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
        return false;
    }

  private:
    struct Frame {
        enum Kind { Object, Array, Floats, Skip };
        Kind kind;
        json* node = nullptr;          // Object, Array: the container in the tree
        FloatArray* floats = nullptr;  // Floats
        std::string key;               // Object: the key of the member being read
    };

    // Inside a float array, or inside something it held that is no number.
    bool skipping() {
        if (frames_.empty()) return false;
        Frame& top = frames_.back();
        if (top.kind == Frame::Floats) fault(*top.floats, FloatArray::Fault::NotANumber);
        return top.kind == Frame::Floats || top.kind == Frame::Skip;
    }

    // The array about to start is model.outputs[i].ops[j].weights or .bias.
    bool at_float_array() const {
        return frames_.size() == 5 && frames_[0].kind == Frame::Object && frames_[0].key == "outputs" &&
               frames_[1].kind == Frame::Array && frames_[2].kind == Frame::Object &&
               frames_[2].key == "ops" && frames_[3].kind == Frame::Array &&
               frames_[4].kind == Frame::Object && is_float_array_key(frames_[4].key);
    }

    uint64_t entries_hint(uint64_t ordinal) {
        while (next_long_ < long_arrays_.size() && long_arrays_[next_long_].first < ordinal) ++next_long_;
        if (next_long_ < long_arrays_.size() && long_arrays_[next_long_].first == ordinal)
            return long_arrays_[next_long_].second;
        return 0;
    }

    bool number(double d, json v) {
        if (frames_.empty() || frames_.back().kind != Frame::Floats) return other(std::move(v));
        FloatArray& floats = *frames_.back().floats;
        if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
            fault(floats, FloatArray::Fault::NotFinite);
            return true;
        }
        if (++floats.entries > kMaxElements || floats.first_fault) {
            release(floats);  // refused anyway: stop spending memory on it
            return true;
        }
        floats.values.push_back(static_cast<float>(d));
        return true;
    }

    bool other(json v) {
        if (!skipping()) place(std::move(v));
        return true;
    }

    // Counts the entry at the array's end as its first fault, unless an earlier one was.
    static void fault(FloatArray& floats, FloatArray::Fault what) {
        if (!floats.first_fault) {
            floats.first_fault = floats.entries;
            floats.fault = what;
        }
        ++floats.entries;
        release(floats);
    }

    static void release(FloatArray& floats) { std::vector<float>().swap(floats.values); }

    // Puts a value where the innermost container expects its next one, and returns where it went.
    json* place(json v) {
        if (frames_.empty()) {
            doc_.root_ = std::move(v);
            return &doc_.root_;
        }
        Frame& top = frames_.back();
        if (top.kind == Frame::Object) {
            json& slot = top.node->get_ref<json::object_t&>()[top.key];
            slot = std::move(v);
            return &slot;
        }
        auto& entries = top.node->get_ref<json::array_t&>();
        entries.push_back(std::move(v));
        return &entries.back();
    }

    void push(Frame::Kind kind, json* node = nullptr, FloatArray* floats = nullptr) {
        frames_.push_back(Frame{kind, node, floats, {}});
    }

    bool pop() {
        frames_.pop_back();
        return true;
    }

    ModelDocument& doc_;
    const LongArrays long_arrays_;
    size_t next_long_ = 0;       // the first of long_arrays_ not yet passed
    uint64_t arrays_seen_ = 0;   // start_array events so far: the ordinal of the next array
    std::vector<Frame> frames_;  // the containers open around the next event, outermost first
};

ModelDocument::ModelDocument(const char* data, size_t size) {
    try {
        Reader reader(*this, scan_text(data, size));
        if (!json::sax_parse(data, data + size, &reader))
            throw ModelError("the model file is not valid JSON");
    } catch (...) {
        dismantle(root_);  // the destructor does not run for a constructor that throws
        throw;
    }
}

ModelDocument::~ModelDocument() { dismantle(root_); }

FloatArray* floats_at(const json& v) {
    if (!v.is_binary() || !v.get_binary().has_subtype()) return nullptr;
    return reinterpret_cast<FloatArray*>(static_cast<std::uintptr_t>(v.get_binary().subtype()));
}

}  // namespace rksim
