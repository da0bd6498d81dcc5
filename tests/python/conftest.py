"""Fixtures of the module tests; the helpers they are built on, and that tests import, are in ``helpers``."""

from __future__ import annotations

import pathlib
from collections.abc import Iterable

import pytest
from helpers import Callbacks, ModelFiles, SimRuntime, output, tensor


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
