// Shape inference and float32 compute of the operators, one shape and one compute function each.
#include "graph.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace rksim {
namespace {

uint64_t checked_count(const Shape& shape) {
    auto n = element_count(shape);
    if (!n) throw ModelError("tensor " + shape_text(shape) + " has too many elements");
    return *n;
}

// A dense layer sees [d0, ...] as d0 rows of the product of the other dimensions.
void dense_geometry(const Shape& shape, uint64_t& rows, uint64_t& n) {
    rows = shape.empty() ? 1 : shape[0];
    n = checked_count(Shape(shape.size() > 1 ? shape.begin() + 1 : shape.end(), shape.end()));
}

// ---- shapes: what each operator makes of its input's shape, or ModelError ----

Shape same_shape(const Op&, const Shape& in, const std::vector<Shape>&) { return in; }

Shape operand_shape(const Op& op, const Shape& in, const std::vector<Shape>& input_shapes) {
    const Shape& other = input_shapes.at(op.input);
    if (other != in)
        throw ModelError("operand input " + std::to_string(op.input) + " has shape " + shape_text(other) +
                         ", not " + shape_text(in));
    return in;
}

Shape sum_shape(const Op&, const Shape&, const std::vector<Shape>&) { return Shape{1}; }

Shape reshape_shape(const Op& op, const Shape& in, const std::vector<Shape>&) {
    if (checked_count(op.dims) != checked_count(in))
        throw ModelError("reshape to " + shape_text(op.dims) + " changes the element count of " +
                         shape_text(in));
    return op.dims;
}

Shape dense_shape(const Op& op, const Shape& in, const std::vector<Shape>&) {
    uint64_t rows = 0, n = 0;
    dense_geometry(in, rows, n);
    if (op.weights.size() != uint64_t{op.units} * n)
        throw ModelError("dense weights hold " + std::to_string(op.weights.size()) + " values, " +
                         std::to_string(op.units) + " x " + std::to_string(n) + " needed for " +
                         shape_text(in));
    Shape out{static_cast<uint32_t>(rows), op.units};
    checked_count(out);
    return out;
}

// ---- compute: each operator rewrites the tensor in place; the shapes were checked before ----

int scale(const Op& op, const InputTensors&, const CustomOps&, Tensor& t) {
    for (float& v : t.data) v = v * op.mul + op.add;
    return RKNN_SUCC;
}

int add(const Op& op, const InputTensors& inputs, const CustomOps&, Tensor& t) {
    const std::vector<float>& other = inputs[op.input]->data;
    for (size_t i = 0; i < t.data.size(); ++i) t.data[i] += other[i];
    return RKNN_SUCC;
}

int mul(const Op& op, const InputTensors& inputs, const CustomOps&, Tensor& t) {
    const std::vector<float>& other = inputs[op.input]->data;
    for (size_t i = 0; i < t.data.size(); ++i) t.data[i] *= other[i];
    return RKNN_SUCC;
}

int relu(const Op&, const InputTensors&, const CustomOps&, Tensor& t) {
    for (float& v : t.data) v = std::max(v, 0.0f);
    return RKNN_SUCC;
}

int softmax(const Op&, const InputTensors&, const CustomOps&, Tensor& t) {
    size_t inner = t.shape.empty() ? 1 : t.shape.back();
    if (inner == 0) return RKNN_SUCC;
    for (size_t start = 0; start + inner <= t.data.size(); start += inner) {
        float* row = t.data.data() + start;
        float top = *std::max_element(row, row + inner);
        double total = 0.0;
        for (size_t i = 0; i < inner; ++i) {
            row[i] = std::exp(row[i] - top);
            total += row[i];
        }
        for (size_t i = 0; i < inner; ++i) row[i] = static_cast<float>(row[i] / total);
    }
    return RKNN_SUCC;
}

int sum(const Op&, const InputTensors&, const CustomOps&, Tensor& t) {
    double total = 0.0;
    for (float v : t.data) total += v;
    t.data.assign(1, static_cast<float>(total));
    t.shape = Shape{1};
    return RKNN_SUCC;
}

int reshape(const Op& op, const InputTensors&, const CustomOps&, Tensor& t) {
    t.shape = op.dims;
    return RKNN_SUCC;
}

int dense(const Op& op, const InputTensors&, const CustomOps&, Tensor& t) {
    uint64_t rows = 0, n = 0;
    dense_geometry(t.shape, rows, n);
    std::vector<float> out(rows * op.units);
    for (uint64_t r = 0; r < rows; ++r) {
        const float* x = t.data.data() + r * n;
        for (uint32_t u = 0; u < op.units; ++u) {
            const float* w = op.weights.data() + uint64_t{u} * n;
            double acc = op.bias.empty() ? 0.0 : op.bias[u];
            for (uint64_t i = 0; i < n; ++i) acc += double{x[i]} * w[i];
            out[r * op.units + u] = static_cast<float>(acc);
        }
    }
    t.data = std::move(out);
    t.shape = Shape{static_cast<uint32_t>(rows), op.units};
    return RKNN_SUCC;
}

int custom(const Op& op, const InputTensors&, const CustomOps& custom_ops, Tensor& t) {
    auto found = custom_ops.find(op.custom_type);
    if (found == custom_ops.end()) return RKNN_ERR_OP_UNSUPPORTED;
    rknn_custom_op_tensor in{};
    rknn_custom_op_tensor out{};
    std::vector<float> result(t.data.size());
    in.data = t.data.data();
    out.data = result.data();
    in.n_dims = out.n_dims = static_cast<uint32_t>(t.shape.size());
    std::copy(t.shape.begin(), t.shape.end(), in.dims);
    std::copy(t.shape.begin(), t.shape.end(), out.dims);
    in.n_elems = out.n_elems = t.data.size();
    if (found->second.compute(&in, &out, found->second.user_data) < 0) return RKNN_ERR_FAIL;
    t.data = std::move(result);
    return RKNN_SUCC;
}

// ---- make: operators that build a new tensor from their input, which they only read ----

Shape fill_shape(const Op& op, const Shape&, const std::vector<Shape>&) { return op.dims; }

// The input's values over and over, in order, as numpy.resize gives them: one pass over the output.
void fill(const Op& op, const Tensor& in, Tensor& out) {
    out.shape = op.dims;
    const auto count = static_cast<size_t>(checked_count(op.dims));
    const size_t n = in.data.size();
    if (n == 0) {
        out.data.assign(count, 0.0f);
        return;
    }
    out.data.clear();  // keeps the storage
    out.data.reserve(count);
    while (out.data.size() < count)
        out.data.insert(out.data.end(), in.data.begin(),
                        in.data.begin() + std::min(n, count - out.data.size()));
}

// `from` into `to`, reusing the storage `to` has.
void copy_into(const Tensor& from, Tensor& to) {
    to.shape = from.shape;
    to.data.assign(from.data.begin(), from.data.end());
}

// ---- the table ----

// One operator kind: the shape it gives and the compute that produces it, either rewriting the tensor in
// place or, for `make`, building a new one from it. Constant; any thread reads it.
struct OpRule {
    OpKind kind;
    Shape (*shape)(const Op& op, const Shape& in, const std::vector<Shape>& input_shapes);
    int (*compute)(const Op& op, const InputTensors& inputs, const CustomOps& custom_ops, Tensor& t);
    void (*make)(const Op& op, const Tensor& in, Tensor& out) = nullptr;
};

constexpr OpRule kRules[] = {
    {OpKind::Scale, same_shape, scale},        {OpKind::Add, operand_shape, add},
    {OpKind::Mul, operand_shape, mul},         {OpKind::Relu, same_shape, relu},
    {OpKind::Softmax, same_shape, softmax},    {OpKind::Sum, sum_shape, sum},
    {OpKind::Reshape, reshape_shape, reshape}, {OpKind::Dense, dense_shape, dense},
    {OpKind::Custom, same_shape, custom},      {OpKind::Fill, fill_shape, nullptr, fill},
};

constexpr bool in_kind_order() {
    for (size_t i = 0; i < std::size(kRules); ++i)
        if (static_cast<size_t>(kRules[i].kind) != i) return false;
    return std::size(kRules) == kOpKinds;
}
static_assert(in_kind_order(), "kRules holds every operator kind, indexed by it");

const OpRule& rule(OpKind kind) { return kRules[static_cast<size_t>(kind)]; }

}  // namespace

Shape infer_output_shape(const OutputSpec& output, const std::vector<Shape>& input_shapes) {
    Shape shape = input_shapes.at(output.from);
    for (const Op& op : output.ops) shape = rule(op.kind).shape(op, shape, input_shapes);
    return shape;
}

int compute_output(const OutputSpec& output, const InputTensors& inputs, const CustomOps& custom_ops,
                   Tensor& result) {
    std::vector<Shape> shapes;
    for (const auto& t : inputs) shapes.push_back(t->shape);
    try {
        infer_output_shape(output, shapes);
    } catch (const ModelError&) {
        return RKNN_ERR_SHAPE_INVALID;
    }
    // The input is copied only when an operator rewrites it in place, so an output made by `fill` costs
    // no pass over an input it only reads. Every step writes into `result`, reusing its storage.
    const Tensor* current = &*inputs.at(output.from);
    for (const Op& op : output.ops) {
        const OpRule& r = rule(op.kind);
        if (r.make && current == &result) {
            Tensor made;
            r.make(op, result, made);
            result = std::move(made);
        } else if (r.make) {
            r.make(op, *current, result);
            current = &result;
        } else {
            if (current != &result) copy_into(*current, result);
            current = &result;
            if (int rc = r.compute(op, inputs, custom_ops, result); rc != RKNN_SUCC) return rc;
        }
    }
    if (current != &result) copy_into(*current, result);
    return RKNN_SUCC;
}

}  // namespace rksim
