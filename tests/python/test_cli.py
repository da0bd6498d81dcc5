"""The command line: info tables, bench figures and JSON, the demo, and how bad arguments are reported."""

import gc
import json
import subprocess
import sys
from pathlib import Path

import pytest
from helpers import engine_threads

from vusk_tolvane_nimbat_async import InferenceSession, benchmark, cli, demo, sim
from vusk_tolvane_nimbat_async.feeds import TYPE_NAMES


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return demo.make_sample_model(tmp_path_factory.mktemp("cli") / "classifier.rknn", latency_us=300)


def write_model(path, inputs, faults=(), latency_us=200):
    sim.Model(
        inputs=inputs,
        outputs=[sim.Output("total", ops=[sim.total()], from_input=0)],
        latency_us=latency_us,
        faults=list(faults),
    ).save(path)
    return path


def table_rows(text: str, title: str) -> list[list[str]]:
    """The rows under ``title:`` of the info output, split at runs of two or more spaces."""
    lines = text.split(f"\n{title}:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    return [[cell for cell in line.strip().split("  ") if cell] for line in lines[2:]]


def bench_json(tmp_path, capsys, *args) -> tuple[int, dict]:
    out = tmp_path / "figures.json"
    status = cli.main(["bench", *map(str, args), "--no-progress", "--json", str(out)])
    capsys.readouterr()
    return status, json.loads(out.read_text())


@pytest.mark.parametrize(
    ("options", "input_shape"),
    [([], "[1, 3, 16, 16]"), (["-o", "layout=nhwc"], "[1, 16, 16, 3]")],
    ids=["default layout", "nhwc"],
)
def test_info_lists_tensors_and_runtime(model, capsys, options, input_shape):
    assert cli.main(["info", str(model), *options]) == 0
    text = capsys.readouterr().out
    assert [r.strip() for r in table_rows(text, "inputs")[0]] == [
        "0",
        "image",
        input_shape,
        "tensor(uint8)",
        "none",
    ]
    outputs = [[c.strip() for c in r] for r in table_rows(text, "outputs")]
    assert outputs == [
        ["0", "logits", "[1, 10]", "tensor(float)", "none"],
        ["1", "probs", "[1, 10]", "tensor(float)", "none"],
    ]
    api = json.loads(model.read_text())["api_version"]
    assert f"runtime: simulated runtime (built in), API version {api}" in text
    assert "3 cores, 300 us per run on one core" in text
    assert "\nio_mem:  offered: the runtime has rknn_create_mem" in text


@pytest.mark.parametrize(
    ("output_type", "returned"), [("float32", "tensor(float)"), ("native", "tensor(int8)")]
)
def test_info_gives_each_tensors_quantisation(tmp_path, capsys, output_type, returned):
    path = sim.profile("yolov5s_relu").save(tmp_path / "y.rknn")
    assert cli.main(["info", str(path), "-o", "layout=nhwc", "-o", f"output_type={output_type}"]) == 0
    text = capsys.readouterr().out
    assert [r.strip() for r in table_rows(text, "inputs")[0]] == [
        "0",
        "images",
        "[1, 640, 640, 3]",
        "tensor(int8)",
        "scale 0.00392156886, zero point -128",
    ]
    assert [r[3:] for r in table_rows(text, "outputs")] == [
        [returned, "scale 0.00392156886, zero point -128"]
    ] * 3


def test_info_reports_a_bad_option(model, capsys):
    assert cli.main(["info", str(model), "-o", "Layout=nhwc"]) == 1
    assert "error: Unknown provider_options key: Layout" in capsys.readouterr().err


@pytest.mark.parametrize("bad", ["layout", "=nhwc"])
def test_option_without_key_and_value_is_a_usage_error(model, capsys, bad):
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["info", str(model), "-o", bad])
    assert exit_info.value.code == 2
    assert "expected key=value" in capsys.readouterr().err


def test_option_values_stay_text_and_paths_accumulate():
    pairs = [cli.parse_option(t) for t in ["schedule=0,1,2", "custom_op_path=a.so", "custom_op_path=b.so"]]
    pairs.append(cli.parse_option("schedule = 1"))
    assert cli.provider_options(pairs) == {"schedule": "1", "custom_op_path": ["a.so", "b.so"]}


def test_bench_reports_every_mode_against_single_request_sync(model, tmp_path, capsys):
    args = [model, "-m", "all", "-n", "24", "--warmup", "2", "--batch", "4", "-o", "schedule=0,1,2"]
    status, record = bench_json(tmp_path, capsys, *args)
    assert status == 0
    rows = record["results"]
    assert [r["mode"] for r in rows] == ["sync", "async", "pipeline", "batch"]
    assert rows[0]["speedup"] == pytest.approx(1.0)
    for r in rows:
        assert r["requests"] == 24 and r["errors"] == 0 and r["throughput"] > 0
        assert 0 < r["p50_ms"] <= r["p90_ms"] <= r["p99_ms"]
        assert r["speedup"] == pytest.approx(r["throughput"] / rows[0]["throughput"])
        assert r["provider_options"] == {"schedule": "0,1,2"}
        # Each core's share of the row's time in runtime calls, from the session's own figures.
        assert [w["core"] for w in r["busy"]] == [0, 1, 2]
        assert all(0 < w["fraction"] <= 1.05 for w in r["busy"]), r["busy"]
    assert (rows[2]["depth"], rows[3]["batch"]) == (3, 4)
    assert record["config"]["requests"] == 24


def test_bench_runs_a_profile_without_a_model_file(tmp_path, capsys):
    args = ["--profile", "mobilenet_v2", "-m", "async", "-n", "6", "--warmup", "1", "-o", "io_mem=1"]
    status, record = bench_json(tmp_path, capsys, *args)
    assert status == 0
    assert record["model"] == "profile mobilenet_v2"
    assert [(r["mode"], r["requests"], r["errors"]) for r in record["results"]] == [
        ("sync", 6, 0),
        ("async", 6, 0),
    ]


@pytest.mark.parametrize("args", [[], ["model.rknn", "--profile", "yolov8n"]], ids=["neither", "both"])
def test_bench_takes_a_model_or_a_profile(args, capsys):
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["bench", *args, "--no-progress"])
    assert exit_info.value.code == 2
    assert "bench: error: give either MODEL or --profile NAME" in capsys.readouterr().err


def test_bench_measures_the_baseline_when_sync_is_not_asked_for(model, tmp_path, capsys):
    status, record = bench_json(tmp_path, capsys, model, "-m", "pipeline", "-n", "9", "--threads", "2")
    assert status == 0
    rows = record["results"]
    assert [(r["mode"], r["threads"], r["note"]) for r in rows] == [
        ("sync", 1, "baseline"),
        ("pipeline", 1, ""),
    ]


def test_bench_batch_rounds_up_to_whole_batches(model, tmp_path, capsys):
    _, record = bench_json(tmp_path, capsys, model, "-m", "batch", "-n", "10", "--batch", "4")
    assert record["results"][1]["requests"] == 12


def test_bench_skips_batch_for_a_model_without_batch_dimension(tmp_path, capsys):
    path = write_model(tmp_path / "wide.rknn", [sim.Input("x", "float32", [2, 3])])
    status, record = bench_json(tmp_path, capsys, path, "-m", "sync,batch", "-n", "4")
    assert status == 0
    batch = record["results"][1]
    assert batch["requests"] == 0 and "no batch dimension of 1" in batch["note"]


def flaky_model(path):
    # Runs 3 and 4 of the model fail; with no warm-up they are requests 3 and 4 of the first session.
    fault = sim.Fault("rknn_run", after=2, times=2)
    return write_model(path, [sim.Input("x", "float32", [1, 4])], [fault])


@pytest.mark.parametrize("mode", ["sync", "async", "pipeline", "batch"])
def test_failed_requests_are_counted_in_every_mode(tmp_path, mode):
    path = flaky_model(tmp_path / "flaky.rknn")
    cfg = benchmark.BenchConfig(requests=8, warmup=0, batch=1, progress=False)
    result = benchmark.run_mode(path, mode, None, cfg)
    assert (result.requests, result.errors) == (8, 2)
    assert "Inference failed" in result.note


def test_bench_exits_nonzero_when_requests_fail(tmp_path, capsys):
    status, record = bench_json(
        tmp_path, capsys, flaky_model(tmp_path / "flaky.rknn"), "-m", "sync", "-n", "8", "--warmup", "0"
    )
    assert status == 1
    assert record["results"][0]["errors"] == 2


def test_bench_draws_inputs_of_every_dtype(tmp_path, capsys):
    path = write_model(tmp_path / "typed.rknn", [sim.Input(f"in_{t}", t, [1, 2]) for t in TYPE_NAMES])
    status, record = bench_json(tmp_path, capsys, path, "-m", "sync", "-n", "2", "--warmup", "0")
    assert status == 0 and record["results"][0]["errors"] == 0


def test_module_entry_point_runs_the_demo(tmp_path):
    out = tmp_path / "demo.json"
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "vusk_tolvane_nimbat_async",
            "demo",
            "-n",
            "12",
            "--no-progress",
            "--json",
            str(out),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert "outputs match NumPy in run, batch dispatch, run_async and run_pipeline" in proc.stdout
    rows = json.loads(out.read_text())["results"]
    assert [(r["label"], r["mode"]) for r in rows] == [
        (label, mode) for label, _, modes in demo.DEMO_SETTINGS for mode in modes
    ]
    assert all(r["errors"] == 0 and r["requests"] > 0 for r in rows)
    for label, _, _ in demo.DEMO_SETTINGS:
        assert label in proc.stdout


def test_demo_check_catches_a_model_that_differs_from_the_reference(tmp_path):
    other = demo.make_sample_model(tmp_path / "other.rknn", latency_us=100, seed=1)
    with pytest.raises(AssertionError, match="run: output 'logits' differs"):
        demo.check_outputs(other, demo.sample_images(3))


# Provider options as -o arguments, the options column they make and the workers the session opens.
WORKER_CASES = [
    ([], "defaults", 1),
    (["schedule=0,1,2"], "schedule=0,1,2", 3),
    (["schedule=0,1,2", "threads_per_core=2"], "schedule=0,1,2 threads_per_core=2", 6),
    (["schedule=[2, 0, 2]"], "schedule=[2, 0, 2]", 2),
    (["tp_mode=all", "threads_per_core=3"], "tp_mode=all threads_per_core=3", 3),
]


@pytest.mark.parametrize(("pairs", "text", "workers"), WORKER_CASES, ids=[c[1] for c in WORKER_CASES])
def test_worker_count_is_what_the_session_opens(model, pairs, text, workers):
    options = cli.provider_options([cli.parse_option(p) for p in pairs])
    gc.collect()
    before = engine_threads("Nimbat_W")
    session = InferenceSession(str(model), provider_options=options)
    opened = engine_threads("Nimbat_W") - before
    del session
    assert benchmark.worker_count(options) == opened == workers


@pytest.mark.parametrize(("pairs", "text", "workers"), WORKER_CASES, ids=[c[1] for c in WORKER_CASES])
def test_bench_table_shows_options_and_workers(model, tmp_path, capsys, pairs, text, workers):
    out = tmp_path / "figures.json"
    args = ["bench", str(model), "-m", "sync,async", "-n", "3", "--warmup", "0", "--no-progress"]
    args += [arg for pair in pairs for arg in ("-o", pair)]
    assert cli.main([*args, "--json", str(out)]) == 0
    lines = capsys.readouterr().out.split("\n\n", 1)[1].splitlines()
    header = [cell.strip() for cell in lines[0].split("  ") if cell]
    rows = [dict(zip(header, (c.strip() for c in line.split("  ") if c), strict=True)) for line in lines[2:]]
    assert [(r["mode"], r["options"], r["workers"]) for r in rows] == [
        ("sync", text, str(workers)),
        ("async", text, str(workers)),
    ]
    assert [len(r["busy"].split()) for r in rows] == [workers, workers]
    assert [r["workers"] for r in json.loads(out.read_text())["results"]] == [workers, workers]


def test_schedule_given_as_a_list_reads_as_the_option_text():
    options = {"schedule": [0, 1, 2], "custom_op_path": ["a.so", "b.so"]}
    assert benchmark.options_text(options) == "schedule=0,1,2 custom_op_path=a.so custom_op_path=b.so"
    assert benchmark.worker_count(options) == 3


@pytest.mark.parametrize("command", ["bench", "demo"])
@pytest.mark.parametrize("where", ["missing/figures.json", "."], ids=["missing directory", "a directory"])
def test_json_that_cannot_be_written_is_refused_before_measuring(
    model, tmp_path, capsys, monkeypatch, command, where
):
    def measured(*args, **kwargs):
        raise AssertionError("measured although the figures could not be written")

    monkeypatch.setattr(benchmark, "run_mode", measured)
    target = str(tmp_path / where)
    args = [command, str(model)] if command == "bench" else [command]
    with pytest.raises(SystemExit) as exit_info:
        cli.main([*args, "--no-progress", "--json", target])
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert "error: argument --json:" in err and target in err


@pytest.mark.parametrize(
    ("command", "prog"),
    [
        ([str(Path(sys.executable).with_name("nimbat"))], "nimbat"),
        ([sys.executable, "-m", "vusk_tolvane_nimbat_async"], cli.MODULE_PROG),
    ],
    ids=["console script", "python -m"],
)
def test_usage_names_the_program_as_it_was_called(command, prog):
    assert Path(command[0]).exists(), "the console script is installed with the package (make install)"
    shown = subprocess.run([*command, "--help"], capture_output=True, text=True, timeout=120)
    assert shown.returncode == 0 and shown.stdout.startswith(f"usage: {prog} [-h]")
    wrong = subprocess.run([*command, "bench"], capture_output=True, text=True, timeout=120)
    assert wrong.returncode == 2 and f"{prog} bench: error:" in wrong.stderr


def test_bench_prints_the_npu_limit_and_each_rows_fraction_of_it(tmp_path, capsys):
    """On the simulator the limit is the scheduled cores over the model file's run time."""
    model = demo.make_sample_model(tmp_path / "m.rknn", latency_us=2000)
    out = tmp_path / "figures.json"
    args = ["bench", str(model), "-m", "async", "-n", "30", "--warmup", "0", "--no-progress"]
    assert cli.main([*args, "-o", "schedule=0,1", "--json", str(out)]) == 0
    head = capsys.readouterr().out.split("\n\n", 1)[0]
    assert "NPU limit: 1000.0 req/s (2 core(s), 2.00 ms per run: the model file)" in head.splitlines()
    for row in json.loads(out.read_text())["results"]:
        assert row["npu_limit"] == pytest.approx(1000.0)
        assert row["npu_fraction"] == pytest.approx(row["throughput"] / 1000.0)
        assert 0 < row["npu_fraction"] <= 1.05, row
