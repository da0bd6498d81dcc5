// Reads a model file's JSON into a Model, refusing anything malformed, inconsistent or oversized.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "element_types.hpp"
#include "graph.hpp"
#include "model.hpp"
#include "model_document.hpp"

namespace rksim {
namespace {

using nlohmann::json;

// Joins a key to its object's path, so that an error names the exact place in the file:
// "model.inputs[2]" and "fmt" give "model.inputs[2].fmt".
std::string where(const std::string& path, const char* key) { return path + "." + key; }

std::string item(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Null means the key is absent. A key present with a JSON null gives a pointer to that null value,
// which the type checks then refuse, so `"quant": null` is an error and not an omitted field. The
// pointer is into the tree and lives as long as it.
const json* find(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// For mandatory fields; optional ones go through find and keep the default of the struct being
// filled.
const json& require(const json& obj, const char* key, const std::string& path) {
    const json* v = find(obj, key);
    if (!v) throw ModelError(where(path, key) + " is missing");
    return *v;
}

// `max` is inclusive. Only integer literals pass: 3.0 is a floating-point node and is refused, as
// is a literal too big for 64 bits, which nlohmann stores as a double.
uint64_t as_uint(const json& v, uint64_t max, const std::string& path) {
    if (!v.is_number_integer()) throw ModelError(path + " must be an integer");
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > max) throw ModelError(path + " is too large");
        return u;
    }
    // nlohmann keeps literals with a minus sign as signed nodes. The sign is tested before the
    // cast, or -1 would turn into 2^64 - 1 and be reported as too large.
    auto i = v.get<int64_t>();
    if (i < 0) throw ModelError(path + " must not be negative");
    if (static_cast<uint64_t>(i) > max) throw ModelError(path + " is too large");
    return static_cast<uint64_t>(i);
}

// Why an entry is no float32 value, after its path; shared with the arrays the reader streams.
constexpr const char* kNotANumber = " must be a number";
constexpr const char* kNotFinite = " is not a finite float32 value";

float as_float(const json& v, const std::string& path) {
    if (!v.is_number()) throw ModelError(path + kNotANumber);
    // Range-checked as a double, because converting a double beyond float's range is undefined
    // behaviour. 1e39 is refused here, while a tiny value such as 1e-60 passes and becomes 0, so
    // callers that need a non-zero value test the returned float.
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max())
        throw ModelError(path + kNotFinite);
    return static_cast<float>(d);
}

// The limit counts bytes of UTF-8, not characters. It also bounds the error messages that quote
// the string back, as in as_type. A NUL is refused because std::string would carry it along while
// C code would take it for the end.
std::string as_string(const json& v, size_t max_len, const std::string& path) {
    if (!v.is_string()) throw ModelError(path + " must be a string");
    auto s = v.get<std::string>();
    if (s.size() > max_len) throw ModelError(path + " is longer than " + std::to_string(max_len) + " bytes");
    if (s.find('\0') != std::string::npos) throw ModelError(path + " holds a NUL character");
    return s;
}

std::string too_many_entries(const std::string& path, uint64_t max_len) {
    return path + " has more than " + std::to_string(max_len) + " entries";
}

// Returns its argument, so a check can wrap a lookup. The length is tested before a caller walks
// the entries, which bounds its loop and its allocations. An empty array passes; callers that need
// an entry test for that themselves.
const json& as_array(const json& v, size_t max_len, const std::string& path) {
    if (!v.is_array()) throw ModelError(path + " must be an array");
    if (v.size() > max_len) throw ModelError(too_many_entries(path, max_len));
    return v;
}

const json& as_object(const json& v, const std::string& path) {
    if (!v.is_object()) throw ModelError(path + " must be an object");
    return v;
}

// Each dimension may fit in 32 bits while their product is far too large, so the element count is
// tested once the whole shape is read. An empty array passes the rank check and gives a shape of
// rank 0.
Shape as_shape(const json& v, const std::string& path) {
    as_array(v, kMaxDims, path);
    Shape shape;
    for (size_t i = 0; i < v.size(); ++i)
        shape.push_back(
            static_cast<uint32_t>(as_uint(v[i], std::numeric_limits<uint32_t>::max(), item(path, i))));
    if (!element_count(shape)) throw ModelError(path + " " + shape_text(shape) + " has too many elements");
    return shape;
}

// An array the reader kept out of the tree, refused for the same faults, checked in the same order, as one
// in it. Its values move out: each operator field is read once.
std::vector<float> take_floats(FloatArray& floats, const std::string& path) {
    // Counts `entries`, not values.size(): the reader stores values only while they are all good,
    // so the vector can be shorter than the array in the file. An array both too long and holding
    // a bad entry is reported as too long, as as_array would do.
    if (floats.entries > kMaxElements) throw ModelError(too_many_entries(path, kMaxElements));
    if (floats.first_fault) {
        const char* why = floats.fault == FloatArray::Fault::NotANumber ? kNotANumber : kNotFinite;
        throw ModelError(item(path, *floats.first_fault) + why);
    }
    // The move is explicit because returning a member would otherwise copy it, and weights can
    // hold millions of floats.
    return std::move(floats.values);
}

// Takes both forms an array can have: a marker for one the reader streamed, or an ordinary JSON
// array. In the second case the memory is reserved only after as_array has bounded the size.
std::vector<float> as_floats(const json& v, const std::string& path) {
    if (FloatArray* streamed = floats_at(v)) return take_floats(*streamed, path);
    as_array(v, kMaxElements, path);
    std::vector<float> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) out.push_back(as_float(v[i], item(path, i)));
    return out;
}

rknn_tensor_type as_type(const json& v, const std::string& path) {
    std::string s = as_string(v, kMaxNameLen, path);
    if (const ElementType* e = element_type_named(s)) return e->type;
    throw ModelError(path + " names an unknown element type '" + s + "'");
}

// The match is exact and case-sensitive: "NHWC" is refused.
rknn_tensor_format as_format(const json& v, const std::string& path) {
    std::string s = as_string(v, kMaxNameLen, path);
    if (s == "nhwc") return RKNN_TENSOR_NHWC;
    if (s == "nchw") return RKNN_TENSOR_NCHW;
    if (s == "undefined") return RKNN_TENSOR_UNDEFINED;
    throw ModelError(path + " must be nhwc, nchw or undefined, not '" + s + "'");
}

// The shapes an input accepts: `shapes` for a dynamic one (`dims`, if given, must be the first), else `dims`.
std::vector<Shape> parse_input_shapes(const json& v, const std::string& path, bool& dynamic) {
    const json* dims = find(v, "dims");
    const json* listed = find(v, "shapes");
    // Set before any return, so the caller's flag is valid on both paths. The presence of `shapes`
    // decides it, not the count: a list of one shape still makes the input dynamic.
    dynamic = listed != nullptr;
    if (!listed) {
        if (!dims) throw ModelError(where(path, "dims") + " is missing");
        return {as_shape(*dims, where(path, "dims"))};
    }
    const std::string at = where(path, "shapes");
    as_array(*listed, RKNN_MAX_DYNAMIC_SHAPE_NUM, at);
    if (listed->empty()) throw ModelError(at + " must not be empty");
    std::vector<Shape> shapes;
    for (size_t i = 0; i < listed->size(); ++i) shapes.push_back(as_shape((*listed)[i], item(at, i)));
    // Later steps look at shapes[0] alone for the rank, such as parse_input when it picks the
    // default format. That answer holds for the other shapes only because mixed ranks are refused
    // here.
    for (const Shape& s : shapes)
        if (s.size() != shapes[0].size()) throw ModelError(at + " mixes ranks");
    if (dims && as_shape(*dims, where(path, "dims")) != shapes[0])
        throw ModelError(where(path, "dims") + " differs from the first of its shapes");
    return shapes;
}

// Pixels from one row's start to the next in input memory: at least the width, for a fixed 4-D input.
uint32_t parse_w_stride(const json& v, const InputSpec& in, const std::string& path) {
    // Reads in.dynamic, in.shapes and in.fmt, so parse_input must have settled all three before it
    // calls this.
    if (in.dynamic || in.shapes[0].size() != 4) throw ModelError(path + " needs a 4-D input without shapes");
    const Shape& s = in.shapes[0];
    // Any format but NCHW is read as NHWC, including undefined. The width of [1, 480, 640, 3] in
    // NHWC and of [1, 3, 480, 640] in NCHW is 640 either way.
    const uint32_t width = in.fmt == RKNN_TENSOR_NCHW ? s[3] : s[2];
    const uint32_t channels = in.fmt == RKNN_TENSOR_NCHW ? s[1] : s[3];
    auto stride = static_cast<uint32_t>(as_uint(v, std::numeric_limits<uint32_t>::max(), path));
    if (stride < width) throw ModelError(path + " must be at least the width, " + std::to_string(width));
    // The shape passed its own size check with the real width; with the stride in its place it may
    // not. A stride of 704 for [1, 480, 640, 3] makes 1 * 480 * 704 * 3 = 1,013,760 elements
    // instead of 921,600.
    if (!element_count(Shape{s[0], in.fmt == RKNN_TENSOR_NCHW ? s[2] : s[1], stride, channels}))
        throw ModelError(path + " makes the padded input too large");
    return stride;
}

// `"quant": {"scale": S, "zero_point": Z}` of a tensor of `type`: int8 or uint8, S finite and above 0, Z a
// code of the type.
Quant parse_quant(const json& v, rknn_tensor_type type, const std::string& path) {
    // The tensor's type must be final before this call, since it decides both whether `quant` is
    // allowed and which zero points are valid.
    as_object(v, path);
    if (type != RKNN_TENSOR_INT8 && type != RKNN_TENSOR_UINT8)
        throw ModelError(path + " needs type int8 or uint8");
    Quant q;
    q.scale = as_float(require(v, "scale", path), where(path, "scale"));
    // Tests the float, not the number in the file: a scale of 1e-60 is above 0 as a double but has
    // become 0 in as_float, and values are later divided by the scale.
    if (!(q.scale > 0)) throw ModelError(where(path, "scale") + " must be above 0");
    const json& zp = require(v, "zero_point", path);
    const std::string zp_path = where(path, "zero_point");
    if (!zp.is_number_integer()) throw ModelError(zp_path + " must be an integer");
    const CodeRange range = code_range(type);
    // Unsigned nodes are compared as unsigned. Read as int64, 18446744073709551615 would come out
    // as -1 and pass for a valid int8 zero point.
    const bool in_range = zp.is_number_unsigned()
                              ? zp.get<uint64_t>() <= uint64_t(range.high)
                              : zp.get<int64_t>() >= range.low && zp.get<int64_t>() <= range.high;
    if (!in_range)
        throw ModelError(zp_path + " must be from " + std::to_string(range.low) + " to " +
                         std::to_string(range.high));
    // Neither conversion can lose anything now that the value is known to lie within an 8-bit
    // range.
    q.zero_point = static_cast<int32_t>(zp.get<int64_t>());
    return q;
}

// The channels `mean` and `std` may give one value each for: a 4-D input's in its format, else one.
uint32_t input_channels(const InputSpec& in, const Shape& shape) {
    if (shape.size() != 4) return 1;
    return in.fmt == RKNN_TENSOR_NCHW ? shape[1] : shape[3];
}

// `mean` or `std`: one number, or an array of one or one per channel (of every shape the input accepts).
std::vector<float> parse_normalisation(const json& v, const InputSpec& in, bool is_std,
                                       const std::string& path) {
    std::vector<float> values;
    if (v.is_number()) {
        values.push_back(as_float(v, path));
    } else {
        as_array(v, kMaxElements, path);
        for (size_t i = 0; i < v.size(); ++i) values.push_back(as_float(v[i], item(path, i)));
    }
    if (values.empty()) throw ModelError(path + " must hold one value or one per channel");
    // A single value serves any number of channels. Several must match every shape of a dynamic
    // input: three values for [1, 224, 224, 3] and [1, 224, 224, 1] in NHWC are refused at the
    // second shape.
    if (values.size() > 1)
        for (const Shape& shape : in.shapes)
            if (values.size() != input_channels(in, shape))
                throw ModelError(path + " must hold one value or one per channel, " +
                                 std::to_string(input_channels(in, shape)));
    // normalise divides by these values. The test is on the float, so 1e-60, rounded to 0 by
    // as_float, is refused too. A lone number is reported as entry [0], as if it were an array of
    // one.
    if (is_std)
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i] == 0) throw ModelError(item(path, i) + " must not be 0");
    return values;
}

// The order of the steps matters: the shapes give the default format, shapes and format give the
// width and channels that `w_stride`, `mean` and `std` are checked against, and `quant` needs the
// type.
InputSpec parse_input(const json& v, const std::string& path) {
    as_object(v, path);
    InputSpec in;
    if (const json* name = find(v, "name")) in.name = as_string(*name, kMaxNameLen, where(path, "name"));
    in.type = as_type(require(v, "type", path), where(path, "type"));
    in.shapes = parse_input_shapes(v, path, in.dynamic);
    bool four_d = in.shapes[0].size() == 4;
    // A default by rank, which `fmt` may replace. A 4-D input may still declare itself undefined,
    // but any other rank cannot claim nhwc or nchw, as the code that reads those formats takes
    // axes up to index 3.
    in.fmt = four_d ? RKNN_TENSOR_NHWC : RKNN_TENSOR_UNDEFINED;
    if (const json* fmt = find(v, "fmt")) {
        in.fmt = as_format(*fmt, where(path, "fmt"));
        if (!four_d && in.fmt != RKNN_TENSOR_UNDEFINED)
            throw ModelError(where(path, "fmt") + " nhwc or nchw needs a 4-D input");
    }
    if (const json* stride = find(v, "w_stride"))
        in.w_stride = parse_w_stride(*stride, in, where(path, "w_stride"));
    if (const json* quant = find(v, "quant")) in.quant = parse_quant(*quant, in.type, where(path, "quant"));
    if (const json* mean = find(v, "mean"))
        in.mean = parse_normalisation(*mean, in, false, where(path, "mean"));
    if (const json* std_dev = find(v, "std"))
        in.std_dev = parse_normalisation(*std_dev, in, true, where(path, "std"));
    return in;
}

// ---- operators: each kind reads its own fields ----

void no_fields(const json&, size_t, const std::string&, Op&) {}

// Both fields are optional; an absent one leaves the default that Op gives it.
void scale_fields(const json& v, size_t, const std::string& path, Op& op) {
    if (const json* m = find(v, "mul")) op.mul = as_float(*m, where(path, "mul"));
    if (const json* a = find(v, "add")) op.add = as_float(*a, where(path, "add"));
}

void operand_fields(const json& v, size_t n_inputs, const std::string& path, Op& op) {
    // The limit in as_uint only makes the cast to 32 bits lossless and catches absurd values
    // early. The check that counts is the next one, against the inputs this model has: with two
    // inputs, 0 and 1 are valid.
    op.input = static_cast<uint32_t>(as_uint(require(v, "input", path), kMaxTensors, where(path, "input")));
    if (op.input >= n_inputs) throw ModelError(where(path, "input") + " names no input of the model");
}

// Checks `dims` as a shape on its own, without regard to the tensor it will be applied to, which
// is not known here.
void reshape_fields(const json& v, size_t, const std::string& path, Op& op) {
    op.dims = as_shape(require(v, "dims", path), where(path, "dims"));
}

void dense_fields(const json& v, size_t, const std::string& path, Op& op) {
    op.units = static_cast<uint32_t>(as_uint(require(v, "units", path), kMaxElements, where(path, "units")));
    if (op.units == 0) throw ModelError(where(path, "units") + " must be at least 1");
    op.weights = as_floats(require(v, "weights", path), where(path, "weights"));
    // The bias length depends on `units` alone, so it can be checked at once. As `units` is at
    // least 1, an empty array is refused too, and an empty op.bias can only mean that the file
    // gave none. The number of weights is not tested here, as this function does not see the size
    // of the operator's input.
    if (const json* b = find(v, "bias")) {
        op.bias = as_floats(*b, where(path, "bias"));
        if (op.bias.size() != op.units)
            throw ModelError(where(path, "bias") + " must hold " + std::to_string(op.units) + " values");
    }
}

// `type` here is a string naming the custom operator, not an element type as it is in inputs and
// outputs.
void custom_fields(const json& v, size_t, const std::string& path, Op& op) {
    op.custom_type = as_string(require(v, "type", path), kMaxNameLen, where(path, "type"));
    if (op.custom_type.empty()) throw ModelError(where(path, "type") + " must not be empty");
}

using FieldParser = void (*)(const json& v, size_t n_inputs, const std::string& path, Op& op);

// In the order of OpKind and kOpNames.
constexpr FieldParser kOpFields[] = {scale_fields,  operand_fields, operand_fields, no_fields,
                                     no_fields,     no_fields,      reshape_fields, dense_fields,
                                     custom_fields, reshape_fields};
// Catches a missing or surplus entry only. Two entries in the wrong order still compile, and an
// operator would then be read by another one's parser.
static_assert(std::size(kOpFields) == kOpKinds, "one field parser per operator kind");

Op parse_op(const json& v, size_t n_inputs, const std::string& path) {
    as_object(v, path);
    std::string name = as_string(require(v, "op", path), kMaxNameLen, where(path, "op"));
    // One index serves as position in kOpNames, as OpKind value and as position in kOpFields, so a
    // new operator must take the same place in all three.
    for (size_t k = 0; k < kOpKinds; ++k) {
        if (name != kOpNames[k]) continue;
        Op op;
        op.kind = static_cast<OpKind>(k);
        kOpFields[k](v, n_inputs, path, op);
        return op;
    }
    throw ModelError(where(path, "op") + " names an unknown operator '" + name + "'");
}

// `from` and the operators' operands are indexes into the model's inputs, hence n_inputs. `type`
// is read before `quant`, which is checked against it; without a `type`, the default of OutputSpec
// is what counts.
OutputSpec parse_output(const json& v, size_t n_inputs, const std::string& path) {
    as_object(v, path);
    OutputSpec out;
    if (const json* name = find(v, "name")) out.name = as_string(*name, kMaxNameLen, where(path, "name"));
    if (const json* type = find(v, "type")) out.type = as_type(*type, where(path, "type"));
    if (const json* from = find(v, "from")) {
        out.from = static_cast<uint32_t>(as_uint(*from, kMaxTensors, where(path, "from")));
        if (out.from >= n_inputs) throw ModelError(where(path, "from") + " names no input of the model");
    }
    if (const json* quant = find(v, "quant")) out.quant = parse_quant(*quant, out.type, where(path, "quant"));
    if (const json* ops = find(v, "ops")) {
        as_array(*ops, 1024, where(path, "ops"));
        for (size_t i = 0; i < ops->size(); ++i)
            out.ops.push_back(parse_op((*ops)[i], n_inputs, item(where(path, "ops"), i)));
    }
    return out;
}

// The position in kCallNames is cast straight to Call, so the names must stay in the order of the
// enumerators.
Call as_call(const json& v, const std::string& path) {
    std::string s = as_string(v, kMaxNameLen, path);
    for (size_t i = 0; i < std::size(kCallNames); ++i)
        if (s == kCallNames[i]) return static_cast<Call>(i);
    throw ModelError(path + " names no runtime call: '" + s + "'");
}

FaultRule parse_fault(const json& v, const std::string& path) {
    as_object(v, path);
    FaultRule rule;
    rule.call = as_call(require(v, "call", path), where(path, "call"));
    if (const json* code = find(v, "code")) {
        if (!code->is_number_integer()) throw ModelError(where(path, "code") + " must be an integer");
        auto c = code->get<int64_t>();
        // The unsigned test is needed besides the sign test: 18446744073709551615 read as int64 is
        // -1 and would look like a valid negative code.
        if (code->is_number_unsigned() || c >= 0 || c < std::numeric_limits<int32_t>::min())
            throw ModelError(where(path, "code") + " must be a negative 32-bit value");
        rule.code = static_cast<int>(c);
    }
    const uint64_t u32 = std::numeric_limits<uint32_t>::max();
    // As a limit this lets every unsigned 64-bit value through, so for `after` and `times` as_uint
    // checks only that they are integers and not negative.
    const uint64_t u64 = std::numeric_limits<uint64_t>::max();
    if (const json* cmd = find(v, "cmd"))
        rule.cmd = static_cast<uint32_t>(as_uint(*cmd, u32, where(path, "cmd")));
    if (const json* index = find(v, "index"))
        rule.index = static_cast<uint32_t>(as_uint(*index, u32, where(path, "index")));
    if (const json* after = find(v, "after")) rule.after = as_uint(*after, u64, where(path, "after"));
    if (const json* times = find(v, "times")) rule.times = as_uint(*times, u64, where(path, "times"));
    if (const json* first = find(v, "when_first_value"))
        rule.when_first_value = as_float(*first, where(path, "when_first_value"));
    // Conditions that belong to one call are refused on the others, so that a rule which could not
    // take effect as written is reported at load. This comes after all the fields are read, so a
    // malformed value is reported first.
    if ((rule.cmd || rule.index) && rule.call != Call::Query)
        throw ModelError(path + ": cmd and index apply to rknn_query only");
    if (rule.when_first_value && rule.call != Call::Run)
        throw ModelError(path + ": when_first_value applies to rknn_run only");
    return rule;
}

// Host time per byte or element: not negative, and bounded so that no call waits for days.
double as_host_rate(const json& v, const std::string& path, double max = kMaxHostNsPerUnit) {
    if (!v.is_number()) throw ModelError(path + " must be a number");
    double rate = v.get<double>();
    if (!(rate >= 0 && rate <= max))  // also refuses NaN
        throw ModelError(path + " must be from 0 to " + std::to_string(static_cast<long long>(max)));
    return rate;
}

// How runs use the cores: the automatic core's rule and the speed-up of runs on several cores, each more
// than 0 and at most its number of cores (a mask may slow a run down, never speed it past its cores).
void parse_cores(const json& doc, Model& m) {
    // Needs the final m.cores, so parse_header calls this only after reading `cores`. "random"
    // passes without an assignment, leaving the model's default rule.
    if (const json* v = find(doc, "auto_core")) {
        const std::string rule = as_string(*v, kMaxNameLen, "model.auto_core");
        if (rule == "idle")
            m.auto_core = AutoCore::Idle;
        else if (rule != "random")
            throw ModelError("model.auto_core must be random or idle, not '" + rule + "'");
    }
    // Indexed by the number of cores, hence one more slot than cores: with 3 cores the slots are 0
    // to 3, all 1.0, and {"2": 1.8} changes slot 2 alone. Filled before the early return, so the
    // vector has its full size even when the file says nothing.
    m.multi_core_speedup.assign(m.cores + 1, 1.0);
    const json* v = find(doc, "multi_core_speedup");
    if (!v) return;
    for (const auto& [key, value] : as_object(*v, "model.multi_core_speedup").items()) {
        const std::string path = "model.multi_core_speedup." + key;
        uint32_t n = 0;
        // 1000 marks a bad key and sticks, because a later digit is taken only while n is below
        // 1000. "12" goes 1, 12; "2x" goes 2, 1000. Long digit strings therefore cannot overflow
        // n, and the range check below refuses the marker as long as a model has fewer than 1000
        // cores.
        for (char c : key)
            n = c >= '0' && c <= '9' && n < 1000 ? n * 10 + static_cast<uint32_t>(c - '0') : 1000;
        if (key.empty() || n < 2 || n > m.cores)
            throw ModelError(path + ": the key must be a number of cores from 2 to the model's " +
                             std::to_string(m.cores));
        if (!value.is_number()) throw ModelError(path + " must be a number");
        const double speedup = value.get<double>();
        if (!(speedup > 0 && speedup <= n))  // also refuses NaN
            throw ModelError(path + " must be more than 0 and at most " + std::to_string(n));
        m.multi_core_speedup[n] = speedup;
    }
}

// The model's own fields: format, version, versions it reports, cores, latency and host time.
void parse_header(const json& doc, Model& m) {
    // An absent `format` or `version` is accepted; if given, each must have the one value this
    // parser understands.
    if (const json* format = find(doc, "format");
        format && as_string(*format, kMaxNameLen, "model.format") != "rknn-sim")
        throw ModelError("model.format must be rknn-sim");
    if (const json* version = find(doc, "version"); version && as_uint(*version, 1000, "model.version") != 1)
        throw ModelError("model.version must be 1");
    if (const json* v = find(doc, "api_version")) m.api_version = as_string(*v, 255, "model.api_version");
    if (const json* v = find(doc, "driver_version"))
        m.driver_version = as_string(*v, 255, "model.driver_version");
    if (const json* v = find(doc, "cores")) {
        m.cores = static_cast<uint32_t>(as_uint(*v, kMaxCores, "model.cores"));
        if (m.cores == 0) throw ModelError("model.cores must be at least 1");
    }
    // Must stay below the reading of `cores`, which sizes the speed-up table and bounds its keys.
    parse_cores(doc, m);
    if (const json* v = find(doc, "latency_us"))
        m.latency_us = as_uint(*v, kMaxLatencyUs, "model.latency_us");
    if (const json* v = find(doc, "inputs_set_ns_per_byte"))
        m.inputs_set_ns_per_byte = as_host_rate(*v, "model.inputs_set_ns_per_byte");
    if (const json* v = find(doc, "outputs_get_ns_per_element"))
        m.outputs_get_ns_per_element = as_host_rate(*v, "model.outputs_get_ns_per_element");
    // Pairs each key with the Model member it fills, so a further cost per call needs one more
    // row. These use the per-call limit, not the default one per byte or element.
    const std::pair<const char*, double Model::*> per_call[] = {
        {"set_io_mem_ns_per_call", &Model::set_io_mem_ns_per_call},
        {"set_input_shapes_ns_per_call", &Model::set_input_shapes_ns_per_call},
        {"mem_sync_ns_per_call", &Model::mem_sync_ns_per_call},
    };
    for (const auto& [key, field] : per_call)
        if (const json* v = find(doc, key))
            m.*field = as_host_rate(*v, where("model", key), kMaxHostNsPerCall);
}

bool is_float(rknn_tensor_type type) { return type == RKNN_TENSOR_FLOAT32 || type == RKNN_TENSOR_FLOAT16; }

// What the NPU computes float tensors in (`npu_float`): float32 by default, or float16 as a board runs a
// model converted without quantisation; then every float input and output is rounded to float16.
void parse_npu_float(const json& doc, Model& m) {
    const json* v = find(doc, "npu_float");
    if (!v) return;
    const std::string name = as_string(*v, kMaxNameLen, "model.npu_float");
    if (name == "float32") return;
    if (name != "float16") throw ModelError("model.npu_float must be float32 or float16, not '" + name + "'");
    // Works on the lists already parsed, which is why parse_tensors calls it last. The flag is set
    // tensor by tensor: in a float16 model an int8 input keeps it false.
    for (InputSpec& in : m.inputs) in.half_on_npu = is_float(in.type);
    for (OutputSpec& out : m.outputs) out.half_on_npu = !out.quant && is_float(out.type);
}

// Inputs are parsed in full before any output, because parse_output checks its indexes against
// m.inputs.size(). Both lists are first checked for presence, length and emptiness, so a missing
// `outputs` is reported before a fault inside an input.
void parse_tensors(const json& doc, Model& m) {
    const json& inputs = as_array(require(doc, "inputs", "model"), kMaxTensors, "model.inputs");
    const json& outputs = as_array(require(doc, "outputs", "model"), kMaxTensors, "model.outputs");
    if (inputs.empty()) throw ModelError("model.inputs must not be empty");
    if (outputs.empty()) throw ModelError("model.outputs must not be empty");
    for (size_t i = 0; i < inputs.size(); ++i)
        m.inputs.push_back(parse_input(inputs[i], item("model.inputs", i)));
    for (size_t i = 0; i < outputs.size(); ++i)
        m.outputs.push_back(parse_output(outputs[i], m.inputs.size(), item("model.outputs", i)));
    parse_npu_float(doc, m);
}

// Every output must be computable from the initial input shapes, so a loaded model can always run.
void check_initial_outputs(const Model& m) {
    const std::vector<Shape> initial = initial_shapes(m);
    for (size_t i = 0; i < m.outputs.size(); ++i) {
        try {
            // as_shape bounds the rank of shapes written in the file, but this one is computed by
            // the operators, so its rank is checked again. Thrown inside the try, the error gets
            // the output's path like those from the inference.
            Shape s = infer_output_shape(m.outputs[i], initial);
            if (s.size() > kMaxDims) throw ModelError("output has more than 16 dimensions");
        } catch (const ModelError& e) {
            // The inference does not know which output it works on, so its message is wrapped with
            // the index here. Other exceptions, such as a failed allocation, pass through
            // unchanged.
            throw ModelError(item("model.outputs", i) + ": " + e.what());
        }
    }
}

// The model is built in a local and returned only after the last check, so a caller gets a
// complete model or an exception. The output check needs the parsed tensors and so comes after
// them.
Model parse_document(const json& doc) {
    as_object(doc, "model");
    Model m;
    parse_header(doc, m);
    parse_tensors(doc, m);
    if (const json* faults = find(doc, "faults")) {
        as_array(*faults, 1024, "model.faults");
        for (size_t i = 0; i < faults->size(); ++i)
            m.faults.push_back(parse_fault((*faults)[i], item("model.faults", i)));
    }
    check_initial_outputs(m);
    return m;
}

}  // namespace

Model parse_model(const char* data, size_t size) {
    // The tree must outlive parse_document, whose helpers pass references into it. Though declared
    // const, it serves for one parse only, since as_floats moves the weights out through its
    // markers. The Model owns what it keeps, so the document can go on return.
    const ModelDocument doc(data, size);
    return parse_document(doc.root());
}

}  // namespace rksim
