"""Input feeds: their forms, every refusal, the ten element types and the NCHW to NHWC transpose."""

from __future__ import annotations

import ctypes
import pickle

import numpy as np
import pytest
from helpers import open_session, output, tensor


@pytest.fixture
def two_inputs(models):
    """Inputs a [1, 2] and b [1, 3]; outputs echo them, so each result shows which array went where."""
    path = models.write(
        [tensor("a", dims=(1, 2)), tensor("b", dims=(1, 3))],
        [output("echo_a", from_input=0), output("echo_b", from_input=1)],
    )
    return open_session(path)


A = np.array([[1, 2]], dtype=np.float32)
B = np.array([[3, 4, 5]], dtype=np.float32)


@pytest.mark.parametrize(
    "make_feed",
    [lambda: [A, B], lambda: (A, B), lambda: {"a": A, "b": B}, lambda: {"b": B, "a": A}],
    ids=["list", "tuple", "dict", "dict-other-order"],
)
def test_feed_forms_map_to_model_inputs(two_inputs, make_feed):
    echo_a, echo_b = two_inputs.run(None, make_feed())
    np.testing.assert_array_equal(echo_a, A)
    np.testing.assert_array_equal(echo_b, B)


class WithArray:
    """An array of another library: NumPy makes an array of it through __array__."""

    def __init__(self, array):
        self.array = array

    def __array__(self, dtype=None, copy=None):
        return self.array


@pytest.mark.parametrize(
    "make_feed",
    [
        lambda x: x,
        lambda x: [x],
        lambda x: (x,),
        lambda x: {"x": x},
        memoryview,
        WithArray,
        lambda x: [memoryview(x)],
        lambda x: [WithArray(x)],
    ],
    ids=[
        "array",
        "list",
        "tuple",
        "dict",
        "memoryview",
        "__array__",
        "memoryview-in-list",
        "__array__-in-list",
    ],
)
def test_single_input_feed_forms(identity_model, make_feed):
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    np.testing.assert_array_equal(open_session(identity_model).run(None, make_feed(x))[0], x)


FEED_ERRORS = [
    (lambda: A, "Model expects 2 inputs, but a single array was given"),
    (lambda: [A], "Input list size mismatch: expected 2, got 1"),
    (lambda: (A, B, B), "Input list size mismatch: expected 2, got 3"),
    # A key that names no input is named, with the inputs there are; then a missing one.
    (lambda: {"a": A, "c": B}, "unknown input 'c'; the model's inputs are ['a', 'b']"),
    (lambda: {"c": A, "d": B}, "unknown input 'c'; the model's inputs are ['a', 'b']"),
    (lambda: {"a": A, "b": B, "c": B}, "unknown input 'c'; the model's inputs are ['a', 'b']"),
    (lambda: {"a": A, 0: B}, "unknown input 0; the model's inputs are ['a', 'b']"),
    (lambda: {"a": A}, "Missing input: b"),
    (lambda: 5, "input_feed must be a numpy array, list/tuple, or dict"),
    (lambda: None, "input_feed must be a numpy array, list/tuple, or dict"),
    # A text is a sequence, but never of inputs.
    (lambda: "ab", "input_feed must be a numpy array, list/tuple, or dict"),
    (lambda: b"ab", "input_feed must be a numpy array, list/tuple, or dict"),
    (lambda: bytearray(b"ab"), "input_feed must be a numpy array, list/tuple, or dict"),
    # Anything NumPy takes as one array is one, as a whole feed too.
    (lambda: memoryview(A), "Model expects 2 inputs, but a single array was given"),
    (
        lambda: [A.astype(np.float64), B],
        "Unsupported numpy dtype for RKNN input: float64; convert with .astype(np.float32)",
    ),
    (
        lambda: [[[0.5, 1.5]], B],
        "Unsupported numpy dtype for RKNN input: float64; convert with .astype(np.float32)",
    ),
    (lambda: [A, B.reshape(1, 1, 3)], "Input rank mismatch: expected 2, got 3 (shape (1, 1, 3))"),
    (
        lambda: [A[0], B],
        "Input rank mismatch: expected 2, got 1 (shape (2,)); add the batch axis: frame[None]",
    ),
    (lambda: [np.zeros((1,) * 17, np.float32), B], "Input rank is too large"),
    (lambda: [[[1], [1, 2]], B], "Input must be a numpy array"),
]


@pytest.mark.parametrize(("make_feed", "message"), FEED_ERRORS, ids=[m for _, m in FEED_ERRORS])
def test_feed_errors(two_inputs, sim_runtime, make_feed, message):
    with pytest.raises(RuntimeError) as raised:
        two_inputs.run(None, make_feed())
    assert str(raised.value) == message
    assert sim_runtime.events("run") == []  # nothing reached the runtime


def test_errors_of_the_feed_protocols_pass_through(two_inputs):
    class Unsized:
        def __len__(self):
            raise ZeroDivisionError("no length")

        def __getitem__(self, index):
            return A

    class Unindexable:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            raise KeyError(index)

    with pytest.raises(ZeroDivisionError):
        two_inputs.run(None, Unsized())
    with pytest.raises(KeyError):
        two_inputs.run(None, Unindexable())


# (dtype, values) pairs: each reaches the runtime with its own type and is converted there.
DTYPES = [
    (np.float32, [0.25, -1.5, 3.0, 1e6]),
    (np.float16, [0.5, -2.0, 65504.0, 1.0 / 3.0]),
    (np.int8, [-128, -1, 0, 127]),
    (np.uint8, [0, 1, 128, 255]),
    (np.int16, [-32768, -5, 7, 32767]),
    (np.uint16, [0, 1, 40000, 65535]),
    (np.int32, [-(2**31), -3, 5, 2**31 - 1]),
    (np.uint32, [0, 3, 2**31, 2**32 - 1]),
    (np.int64, [-(2**40), -7, 9, 2**40]),
    (np.bool_, [True, False, True, True]),
]


@pytest.mark.parametrize(("dtype", "values"), DTYPES, ids=[np.dtype(d).name for d, _ in DTYPES])
def test_supported_dtypes_reach_the_runtime_with_their_values(identity_model, dtype, values):
    x = np.array([values], dtype=dtype)
    (y,) = open_session(identity_model).run(None, x)
    assert y.dtype == np.float32
    np.testing.assert_array_equal(y, x.astype(np.float32))


@pytest.mark.parametrize(
    "make_input",
    [
        lambda x: pickle.loads(pickle.dumps(x)),
        lambda x: np.ctypeslib.as_array((ctypes.c_float * 4).from_buffer_copy(x.tobytes())).reshape(1, 4),
        lambda x: x.astype(np.dtype(np.float32, metadata={"unit": "px"})),
    ],
    ids=["unpickled", "ctypes", "with-metadata"],
)
def test_descriptors_equal_to_the_built_in_ones_are_accepted(identity_model, make_input):
    # Such arrays carry a float32 descriptor of their own, not NumPy's built-in object.
    x = np.array([[0.5, -1.0, 2.0, 8.0]], dtype=np.float32)
    given = make_input(x)
    assert given.dtype == np.float32 and given.dtype is not np.dtype(np.float32)
    np.testing.assert_array_equal(open_session(identity_model).run(None, given)[0], x)


def test_a_list_of_ints_becomes_int64(identity_model):
    (y,) = open_session(identity_model).run(None, [[[1, -2, 3, 2**33]]])
    np.testing.assert_array_equal(y, np.array([[1, -2, 3, 2**33]], dtype=np.float32))


@pytest.mark.parametrize(
    "dtype",
    [
        np.dtype(">f4"),
        np.dtype(">i4"),
        np.dtype("q"),
        np.dtype("Q"),
        np.float64,
        np.complex64,
        np.dtype("U1"),
        object,
    ],
    ids=[
        "float32-big-endian",
        "int32-big-endian",
        "longlong",
        "ulonglong",
        "float64",
        "complex64",
        "str",
        "object",
    ],
)
def test_refused_dtypes(identity_model, dtype):
    x = np.zeros((1, 4), dtype=dtype)
    expected = f"Unsupported numpy dtype for RKNN input: {x.dtype}; convert with .astype(np.float32)"
    with pytest.raises(RuntimeError) as raised:
        open_session(identity_model).run(None, x)
    assert str(raised.value) == expected


@pytest.mark.parametrize(
    "make_view",
    [
        lambda table: table[:, ::2],
        lambda table: np.asfortranarray(table[:, :3]),
        lambda table: table[::-1, 3:],
    ],
    ids=["strided", "fortran", "reversed"],
)
def test_arrays_that_are_not_c_contiguous_are_copied_in_order(models, make_view):
    path = models.write([tensor("table", dims=(2, 3))], [output("same")])
    x = make_view(np.arange(12, dtype=np.int16).reshape(2, 6))
    assert not x.flags.c_contiguous
    (y,) = open_session(path).run(None, x)
    np.testing.assert_array_equal(y, x.astype(np.float32))


def test_a_read_only_array_is_accepted(identity_model):
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    x.setflags(write=False)
    np.testing.assert_array_equal(open_session(identity_model).run(None, x)[0], x)


@pytest.fixture
def image_model(models):
    """A native NHWC input [1, 4, 5, 3] whose output is that input as the runtime holds it."""
    return models.write([tensor("images", dims=(1, 4, 5, 3))], [output("nhwc")])


NCHW_IMAGE = np.arange(60, dtype=np.float32).reshape(1, 3, 4, 5)


@pytest.mark.parametrize("layout", ["nchw_software", "original_software", "nchw", "original"])
def test_nchw_layouts_deliver_the_transposed_image(image_model, layout):
    (y,) = open_session(image_model, layout=layout).run(None, NCHW_IMAGE)
    np.testing.assert_array_equal(y, NCHW_IMAGE.transpose(0, 2, 3, 1))


@pytest.mark.parametrize("layout", ["nhwc", "any"])
def test_nhwc_layouts_take_the_image_as_it_is(image_model, layout):
    x = NCHW_IMAGE.reshape(1, 4, 5, 3)
    np.testing.assert_array_equal(open_session(image_model, layout=layout).run(None, x)[0], x)


def test_software_transpose_of_a_strided_integer_image(image_model):
    wide = np.arange(120, dtype=np.uint8).reshape(1, 3, 4, 10)
    x = wide[..., ::2]
    (y,) = open_session(image_model).run(None, x)
    np.testing.assert_array_equal(y, x.transpose(0, 2, 3, 1).astype(np.float32))


def test_software_layout_checks_rank_before_anything_else(image_model):
    with pytest.raises(RuntimeError) as raised:
        open_session(image_model).run(None, NCHW_IMAGE[0])
    assert str(raised.value) == (
        "Input rank mismatch: expected 4, got 3 (shape (3, 4, 5)); add the batch axis: frame[None]"
    )


def test_software_layout_leaves_other_ranks_alone(models):
    path = models.write([tensor("table", dims=(3, 2))], [output("same")])
    x = np.arange(6, dtype=np.float32).reshape(3, 2)
    np.testing.assert_array_equal(open_session(path).run(None, x)[0], x)


def test_a_scalar_model_input_takes_any_rank(models):
    path = models.write(
        [tensor("s", dims=())], [output("doubled", ops=[{"op": "scale", "mul": 2.0, "add": 0.0}])]
    )
    session = open_session(path)
    (y,) = session.run(None, np.array(1.5, dtype=np.float32))
    assert y.shape == () and y == 3.0
    (y,) = session.run(None, np.full((1,) * 16, 2.0, np.float32))
    assert y == 4.0
    with pytest.raises(RuntimeError, match="^Batch input must have ndim >= 1$"):
        session.run(None, np.array(1.0, dtype=np.float32), {"vusk_vandor_dispatch_batch": True})
