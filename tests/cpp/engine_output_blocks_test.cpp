// Native NC1HWC2 output memory read into the model's order: every element lands where the model's order puts
// it, the padding channels never reach the array, and memory that does not hold the output is not read as
// blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using vusk::rk::holds_blocks_of;
using vusk::rk::read_output_blocks;

// The `c` field is the model's real channel count, not rounded up to whole blocks; `c2` is how
// many channels one block holds, and `native_attr` derives the number of blocks from the two.
struct BlockCase {
    const char* what;
    rknn_tensor_type type;
    uint32_t n, c, h, w, c2;
    rknn_tensor_format order;  // the model's: NCHW, or NHWC
};

// The channel counts cover a part-filled single block (3 of 16), an exactly full one (16 of 16)
// and several blocks with a remainder: 40 channels fill two blocks and half of a third, and 255
// leave a single padding channel in the sixteenth. Two-image cases show that the step from one
// image to the next includes the padding.
const BlockCase kBlockCases[] = {
    {"int8 3 channels nhwc", RKNN_TENSOR_INT8, 1, 3, 2, 3, 16, RKNN_TENSOR_NHWC},
    {"int8 16 channels nhwc", RKNN_TENSOR_INT8, 1, 16, 2, 3, 16, RKNN_TENSOR_NHWC},
    {"uint8 40 channels two images nhwc", RKNN_TENSOR_UINT8, 2, 40, 3, 2, 16, RKNN_TENSOR_NHWC},
    {"int8 17 channels nchw", RKNN_TENSOR_INT8, 1, 17, 2, 3, 16, RKNN_TENSOR_NCHW},
    {"int8 255 channels two images nchw", RKNN_TENSOR_INT8, 2, 255, 2, 2, 16, RKNN_TENSOR_NCHW},
    {"float16 9 channels nhwc", RKNN_TENSOR_FLOAT16, 1, 9, 2, 3, 8, RKNN_TENSOR_NHWC},
    {"float16 9 channels nchw", RKNN_TENSOR_FLOAT16, 2, 9, 3, 1, 8, RKNN_TENSOR_NCHW},
    {"float32 5 channels nhwc", RKNN_TENSOR_FLOAT32, 1, 5, 2, 3, 4, RKNN_TENSOR_NHWC},
    {"float32 6 channels nchw", RKNN_TENSOR_FLOAT32, 1, 6, 1, 4, 4, RKNN_TENSOR_NCHW},
    {"int8 C2 other than 16 read from the attribute", RKNN_TENSOR_INT8, 1, 10, 2, 2, 4, RKNN_TENSOR_NHWC},
};

rknn_tensor_attr model_attr(const BlockCase& k) {
    rknn_tensor_attr attr{};
    attr.n_dims = 4;
    const bool nchw = k.order == RKNN_TENSOR_NCHW;
    // The dimensions follow the model's order, so the channel count sits at index 1 for NCHW and
    // at index 3 for NHWC.
    const uint32_t dims[4] = {k.n, nchw ? k.c : k.h, nchw ? k.h : k.w, nchw ? k.w : k.c};
    std::copy(dims, dims + 4, attr.dims);
    attr.fmt = k.order;
    attr.type = k.type;
    attr.n_elems = k.n * k.c * k.h * k.w;
    return attr;
}

rknn_tensor_attr native_attr(const BlockCase& k) {
    rknn_tensor_attr attr{};
    attr.n_dims = 5;
    // Rounds up, so a part-filled last block still counts: with 16 per block, 17 channels give (17
    // + 15) / 16 = 2 and 16 channels give 31 / 16 = 1.
    const uint32_t c1 = (k.c + k.c2 - 1) / k.c2;
    const uint32_t dims[5] = {k.n, c1, k.h, k.w, k.c2};
    std::copy(dims, dims + 5, attr.dims);
    attr.fmt = RKNN_TENSOR_NC1HWC2;
    attr.type = k.type;
    // Padding is included here, unlike in the model's count: 17 channels of 2 x 3 pixels take 1 *
    // 2 * 2 * 3 * 16 = 192 native elements for 102 model elements.
    attr.n_elems = k.n * c1 * k.h * k.w * k.c2;
    return attr;
}

// A distinct element for image i, channel k, pixel (y, x); 0xEE bytes for padding channels.
void put(std::vector<uint8_t>& bytes, std::size_t at, std::size_t size, uint32_t tag) {
    // `at` is an element index, scaled to bytes here, and `size` may not exceed the four bytes of
    // `tag`.
    std::memcpy(bytes.data() + at * size, &tag, size);  // little-endian: the tag's low bytes
}

uint32_t tag_of(uint32_t i, uint32_t k, uint32_t y, uint32_t x) {
    // The largest tag in the table, for image 1, channel 254, pixel (1, 1), is 251 + 4318 + 5 + 1
    // + 1 = 4576, so the mask changes none of them. One-byte types keep only the low byte.
    return (i * 251 + k * 17 + y * 5 + x + 1) & 0x7fff;
}

class OutputBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(OutputBlocks, ReadIntoTheModelsOrderWithThePaddingDropped) {
    const BlockCase& k = GetParam();
    const rknn_tensor_attr model = model_attr(k);
    const rknn_tensor_attr native = native_attr(k);
    // An assertion, because the read below relies on the two attributes describing the same
    // output.
    ASSERT_TRUE(holds_blocks_of(native, model));
    const std::size_t size = AsyncNimbat::rknnTypeSize(k.type);
    const uint32_t c1 = native.dims[1];
    // Everything starts as the padding pattern and only real channels are overwritten, so a
    // padding element copied by mistake differs from the expected array.
    std::vector<uint8_t> blocks(std::size_t{native.n_elems} * size, 0xEE);
    std::vector<uint8_t> expected(std::size_t{model.n_elems} * size);
    const bool nchw = k.order == RKNN_TENSOR_NCHW;
    for (uint32_t i = 0; i < k.n; ++i)
        for (uint32_t ch = 0; ch < k.c; ++ch)
            for (uint32_t y = 0; y < k.h; ++y)
                for (uint32_t x = 0; x < k.w; ++x) {
                    const uint32_t tag = tag_of(i, ch, y, x);
                    // Position in image, block, row, column, channel-in-block order. For 17
                    // channels of 2 x 3 pixels, channel 16 at pixel (1, 2) is channel 0 of block
                    // 1: ((1 * 2 + 1) * 3 + 2) * 16 + 0 = 176.
                    const std::size_t block =
                        ((((std::size_t{i} * c1 + ch / k.c2) * k.h + y) * k.w + x) * k.c2) + ch % k.c2;
                    // The same element is the model's last in either order: (16 * 2 + 1) * 3 + 2 =
                    // 101 for NCHW and (1 * 3 + 2) * 17 + 16 = 101 for NHWC. Starting from
                    // `std::size_t` keeps the products out of 32-bit arithmetic.
                    const std::size_t at = nchw ? ((std::size_t{i} * k.c + ch) * k.h + y) * k.w + x
                                                : ((std::size_t{i} * k.h + y) * k.w + x) * k.c + ch;
                    put(blocks, block, size, tag);
                    put(expected, at, size, tag);
                }
    // Guard bytes after the array catch a write past its end.
    std::vector<uint8_t> got(expected.size() + 16, 0x5A);
    // The call is given no destination size, so the array must have room for every element of
    // `model`.
    read_output_blocks(blocks.data(), native, model, got.data());
    // Comparing raw bytes works for all the element types alike, including float16, and does not
    // depend on the tags being meaningful floats.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + expected.size()), expected);
    EXPECT_EQ(std::vector<uint8_t>(got.end() - 16, got.end()), std::vector<uint8_t>(16, 0x5A));
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputBlocks, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

TEST(OutputBlocksRefused, MemoryThatDoesNotHoldTheOutputAsItsBlocks) {
    // With 16 channels per block, 17 channels need exactly two blocks, so one is too few and three
    // are too many in the changes below.
    const BlockCase k{"int8 17 channels", RKNN_TENSOR_INT8, 1, 17, 2, 3, 16, RKNN_TENSOR_NHWC};
    const rknn_tensor_attr model = model_attr(k);
    struct Change {
        const char* what;
        void (*apply)(rknn_tensor_attr& native, rknn_tensor_attr& model);
    };
    // Each entry alters one property of an otherwise matching pair, so a refusal can be traced to
    // that property. The lambdas capture nothing, which lets them convert to plain function
    // pointers.
    const Change changes[] = {
        {"another element type (the runtime's pass converts it)",
         [](rknn_tensor_attr&, rknn_tensor_attr& m) { m.type = RKNN_TENSOR_FLOAT32; }},
        {"too few blocks", [](rknn_tensor_attr& n, rknn_tensor_attr&) { n.dims[1] = 1; }},
        {"too many blocks", [](rknn_tensor_attr& n, rknn_tensor_attr&) { n.dims[1] = 3; }},
        {"another height", [](rknn_tensor_attr& n, rknn_tensor_attr&) { n.dims[2] = 3; }},
        {"another image count", [](rknn_tensor_attr& n, rknn_tensor_attr&) { n.dims[0] = 2; }},
        {"no channels per block", [](rknn_tensor_attr& n, rknn_tensor_attr&) { n.dims[4] = 0; }},
        {"NHWC memory", [](rknn_tensor_attr& n, rknn_tensor_attr&) { n.fmt = RKNN_TENSOR_NHWC; }},
        {"a 3-D output", [](rknn_tensor_attr&, rknn_tensor_attr& m) { m.n_dims = 3; }},
    };
    // The unchanged pair must be accepted first; otherwise the refusals below would prove nothing
    // about the changes.
    EXPECT_TRUE(holds_blocks_of(native_attr(k), model));
    for (const Change& change : changes) {
        // Both attributes are copied afresh, so no change carries over into the next one.
        rknn_tensor_attr native = native_attr(k);
        rknn_tensor_attr changed = model;
        change.apply(native, changed);
        EXPECT_FALSE(holds_blocks_of(native, changed)) << change.what;
    }
}

// Through the engine: a 4-D float32 output of 17 channels is bound as its blocks and read into arrays of
// its own, so keeping every result neither grows the pool nor rebinds; beside it a 1-D output is lent from
// the same set as before.
struct KeptCase {
    const char* what;
    // Adds a second output, the sum of the input, next to the 4-D one.
    bool with_lent_output;
};

class OutputBlocksKept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(OutputBlocksKept, ResultsStayTheirOwnAndBlocksOnlySetsNeverGrowThePool) {
    const KeptCase& k = GetParam();
    // The output "same" applies no operations, so it must return the input values unchanged.
    nlohmann::json model = R"({"format": "rknn-sim", "version": 1, "cores": 3,
        "inputs": [{"name": "x", "type": "float32", "dims": [1, 2, 3, 17]}],
        "outputs": [{"name": "same", "from": 0, "ops": []}]})"_json;
    if (k.with_lent_output)
        model["outputs"].push_back(R"({"name": "total", "from": 0, "ops": [{"op": "sum"}]})"_json);
    enginetest::Options o;
    o.io_mem = true;
    auto engine = enginetest::make_engine(simtest::write_model(model), o);
    // Cleared after the engine is made, so the counts at the end cover only what the requests
    // cause, not the memory set up at the start.
    simtest::clear_trace();
    const std::size_t count = 2 * 3 * 17;
    std::vector<enginetest::Outputs> kept;
    // Each request finishes before the next is submitted, so any growth of the pool comes from
    // results being kept, not from requests overlapping.
    for (int r = 0; r < 12; ++r) {
        std::vector<float> values(count);
        for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i * 3 + r);
        enginetest::Recorder rec;
        ASSERT_TRUE(
            engine->asyncInferenceDyn(rec.callback(), {enginetest::float_view(values, {1, 2, 3, 17})}));
        ASSERT_TRUE(rec.wait_for(1));
        kept.push_back(rec.done()[0].outputs);
        ASSERT_EQ(kept.back().size(), k.with_lent_output ? 2u : 1u);
    }
    // Checked only after all twelve requests, so memory reused by a later one would show: element
    // 0 of request 0 would no longer be 0.
    for (int r = 0; r < 12; ++r) {
        const enginetest::Outputs& out = kept[r];
        // By now each loop pass has destroyed its recorder, leaving `kept` as the only expected
        // owner; a higher count would mean something else still shares the array.
        EXPECT_EQ(out[0].use_count(), 1) << "request " << r << ": an array of its own";
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(out[0][i], static_cast<float>(i * 3 + r)) << "request " << r << ", element " << i;
        }
        if (k.with_lent_output) {
            // The sum of i * 3 + r over 102 elements is 3 * 102 * 101 / 2 + 102 * r = 15453 + 102
            // * r. Even the largest, 16575 for request 11, is a whole number that a float holds
            // exactly.
            EXPECT_EQ(out[1][0], static_cast<float>(3 * count * (count - 1) / 2 + count * r))
                << "request " << r;
        }
    }
    std::size_t made = 0, bound = 0;
    for (const std::string& line : simtest::trace_lines()) {
        // `rfind` with position 0 can match only at the start of the line, so this is a prefix
        // test whose result adds 0 or 1.
        made += line.rfind("mem_create ", 0) == 0;
        bound += line.rfind("mem_bind ", 0) == 0;
    }
    if (!k.with_lent_output) {
        EXPECT_EQ(made, 0u) << "the pool never grows";
        EXPECT_EQ(bound, 0u) << "no run binds";
    } else {
        EXPECT_GT(made, 0u) << "the lent output's sets stay lent while kept, so the pool grows";
    }
}

const KeptCase kKeptCases[] = {{"blocks only", false}, {"with a lent output", true}};

INSTANTIATE_TEST_SUITE_P(Cases, OutputBlocksKept, ::testing::ValuesIn(kKeptCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

}  // namespace
