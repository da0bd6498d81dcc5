// The normalisation and the quantisation loops over whole tensors.
#include "quantise.hpp"

#include <algorithm>
#include <cstring>

namespace rksim {

void normalise(std::vector<float>& values, const Shape& shape, rknn_tensor_format fmt,
               const std::vector<float>& mean, const std::vector<float>& std_dev) {
    if (mean.empty() && std_dev.empty()) return;
    // The two lists may differ in length: one mean with three stds gives three channels, and `at`
    // repeats the single mean for each.
    const size_t channels = std::max(mean.size(), std_dev.size());
    auto at = [](const std::vector<float>& v, size_t c, float none) {
        return v.empty() ? none : v[v.size() == 1 ? 0 : c];
    };
    // Consecutive elements of one channel: 1 for NHWC (channels innermost), h * w for NCHW.
    size_t run = 1;
    // For [1, 3, 2, 4] in NCHW the run is 2 * 4 = 8: elements 0 to 7 belong to channel 0, 8 to 15
    // to channel 1.
    if (channels > 1 && shape.size() == 4 && fmt == RKNN_TENSOR_NCHW) run = size_t{shape[2]} * shape[3];
    std::vector<float> means(channels), stds(channels);
    for (size_t c = 0; c < channels; ++c) {
        means[c] = at(mean, c, 0.0f);
        stds[c] = at(std_dev, c, 1.0f);
    }
    // The channel counted along, not divided out of the index: a division per element costs more than
    // the normalisation itself.
    size_t c = 0, left = run;
    for (float& v : values) {
        v = (v - means[c]) / stds[c];
        if (--left == 0) {
            left = run;
            // Wrapping to channel 0 starts the next pixel in NHWC and the next image of a batch in
            // NCHW.
            c = c + 1 == channels ? 0 : c + 1;
        }
    }
}

void requantise_all(std::vector<float>& values, const Quant& q, rknn_tensor_type type) {
    const CodeRange range = code_range(type);
    for (float& v : values) v = dequantise(quantise_in(v, q, range), q);
}

void dequantise_all(std::vector<float>& codes, const Quant& q) {
    // The floats hold whole 8-bit codes, so the cast drops nothing.
    for (float& v : codes) v = dequantise(static_cast<int32_t>(v), q);
}

void write_codes(const std::vector<float>& values, const Quant& q, rknn_tensor_type type,
                 unsigned char* out) {
    const CodeRange range = code_range(type);
    for (size_t i = 0; i < values.size(); ++i) {
        const int32_t code = quantise_in(values[i], q, range);
        // An int8 code is stored as its two's complement byte: -1 becomes 0xFF.
        out[i] = type == RKNN_TENSOR_INT8 ? static_cast<unsigned char>(static_cast<int8_t>(code))
                                          : static_cast<unsigned char>(code);
    }
}

void write_floats(const std::vector<float>& values, const std::optional<Quant>& q, rknn_tensor_type type,
                  unsigned char* out) {
    if (!q) {
        // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
        if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(float));
        return;
    }
    const CodeRange range = code_range(type);
    for (size_t i = 0; i < values.size(); ++i) {
        const float v = dequantise(quantise_in(values[i], *q, range), *q);
        // Copied bytewise because `out` is a byte pointer that need not be aligned for float.
        std::memcpy(out + i * sizeof(float), &v, sizeof v);
    }
}

}  // namespace rksim
