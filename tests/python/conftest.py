"""Fixtures of the module tests; the helpers they are built on, and that tests import, are in ``helpers``."""

from __future__ import annotations

import pathlib
from collections.abc import Iterable

import pytest
from helpers import Callbacks, ModelFiles, SimRuntime, output, tensor

# The files `make test` runs on each CPython beside the one the whole suite runs on (pytest -m smoke): every
# mode and its errors, the examples and the docs' code blocks, the stubs, signals and the interpreter checks.
SMOKE_FILES = {
    "test_aio.py",
    "test_argument_errors.py",
    "test_async.py",
    "test_batch.py",
    "test_close.py",
    "test_docs.py",
    "test_examples.py",
    "test_inputs.py",
    "test_interrupt.py",
    "test_module.py",
    "test_pipeline.py",
    "test_run.py",
    "test_stubs.py",
    "test_submit.py",
}


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        if item.path.name in SMOKE_FILES:
            item.add_marker(pytest.mark.smoke)


@pytest.fixture
def models(tmp_path: pathlib.Path) -> ModelFiles:
    return ModelFiles(tmp_path)


@pytest.fixture
def identity_model(models: ModelFiles) -> pathlib.Path:
    """One float32 input x of dims [1, 4]; output y is x itself."""
    return models.write([tensor("x", dims=(1, 4))], [output("y")])


@pytest.fixture
def sim_runtime() -> Iterable[SimRuntime]:
    runtime = SimRuntime()
    runtime.set_gate(False)
    runtime.clear_trace()
    yield runtime
    runtime.set_gate(False)


@pytest.fixture
def callbacks() -> Callbacks:
    return Callbacks()
