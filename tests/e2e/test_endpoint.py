"""Scrapes of the real binary in every format, and a real Prometheus server
scraping it."""

import gzip
import importlib
import os
import re
import subprocess
import sys
import json
import urllib.parse
import urllib.request

import pytest

from conftest import (config_text, free_port, missing_tool, parse_text, require_tool, scrape,
                      wait_until)

SOURCE_DIR = os.environ.get("VASKORY_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
PROTO = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily"
TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"


@pytest.fixture
def service(start, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port, generation=42, cohort="e2e"))
    svc = start(["-config", str(main)])
    svc.wait_record("let's go!")
    return port


@pytest.fixture(scope="session")
def metrics_pb2(tmp_path_factory):
    """The exposition messages compiled for Python from our own schema."""
    require_tool("protoc", "protoc is not installed")
    try:
        importlib.import_module("google.protobuf")
    except ImportError:
        missing_tool("python3-protobuf is not installed")
    out = tmp_path_factory.mktemp("pb")
    subprocess.run(["protoc", f"-I{SOURCE_DIR}/proto", f"--python_out={out}", "metrics.proto"], check=True)
    sys.path.insert(0, str(out))
    return importlib.import_module("metrics_pb2")


def read_delimited(body, message_type):
    from google.protobuf.internal.decoder import _DecodeVarint32
    families, pos = [], 0
    while pos < len(body):
        size, pos = _DecodeVarint32(body, pos)
        msg = message_type()
        msg.ParseFromString(body[pos:pos + size])
        families.append(msg)
        pos += size
    return families


def own_values_from_text(body):
    return {k: float(v) for k, v in parse_text(body).items() if k.startswith("vaskory_")}


def own_values_from_pb(families):
    out = {}
    for f in families:
        if not f.name.startswith("vaskory_"):
            continue
        for m in f.metric:
            labels = ",".join(f'{l.name}="{l.value}"' for l in m.label)
            key = f.name + (f"{{{labels}}}" if labels else "")
            out[key] = m.counter.value if m.HasField("counter") else m.gauge.value
    return out


def test_text_scrape_plain_and_gzip(service):
    status, headers, plain = scrape(service)
    assert status == 200 and headers["Content-Type"] == TEXT_TYPE
    assert "Content-Encoding" not in headers and "Vary" not in headers
    assert b'vaskory_config_generation 42\n' in plain
    status, headers, zipped = scrape(service, headers={"Accept-Encoding": "gzip"})
    assert status == 200 and headers["Content-Encoding"] == "gzip"
    unzipped = gzip.decompress(zipped)
    # Process figures move between scrapes; everything else must agree.
    assert own_values_from_text(unzipped).keys() == own_values_from_text(plain).keys()


def test_name_filter(service):
    path = "/metrics?name[]=vaskory_march_total&name%5B%5D=vaskory_config_info&name[]=nope"
    status, _, body = scrape(service, path)
    names = [l.split()[2] for l in body.decode().splitlines() if l.startswith("# TYPE")]
    assert status == 200 and names == ["vaskory_config_info", "vaskory_march_total"]
    assert scrape(service, "/metrics?name[]=")[:3:2] == (200, b"")


def test_delimited_protobuf_matches_text(service, metrics_pb2):
    status, headers, body = scrape(service, headers={"Accept": PROTO + "; encoding=delimited"})
    assert status == 200
    assert headers["Content-Type"] == PROTO + "; encoding=delimited; escaping=underscores"
    families = read_delimited(body, metrics_pb2.MetricFamily)
    names = [f.name for f in families]
    assert names == sorted(names) and "vaskory_config_info" in names
    _, _, text = scrape(service)
    pb_values = own_values_from_pb(families)
    text_values = own_values_from_text(text)
    assert pb_values.keys() == text_values.keys()
    for key in pb_values:
        if key != "vaskory_march_total":
            assert pb_values[key] == text_values[key], key
    by_name = {f.name: f for f in families}
    # The program's own counters carry their creation time; process counters none.
    assert by_name["vaskory_config_load_failures_total"].metric[0].counter.HasField("created_timestamp")
    assert by_name["vaskory_config_load_failures_total"].metric[0].counter.HasField("value")
    assert not by_name["process_cpu_seconds_total"].metric[0].counter.HasField("created_timestamp")


def test_delimited_protobuf_gzip_and_filter(service, metrics_pb2):
    status, headers, body = scrape(service, "/metrics?name[]=vaskory_config_generation", headers={
        "Accept": PROTO + "; encoding=delimited", "Accept-Encoding": "gzip"})
    assert status == 200 and headers["Content-Encoding"] == "gzip"
    [family] = read_delimited(gzip.decompress(body), metrics_pb2.MetricFamily)
    assert family.name == "vaskory_config_generation" and family.metric[0].gauge.value == 42


@pytest.mark.parametrize("encoding", ["text", "compact-text"])
def test_protobuf_text_formats(service, metrics_pb2, encoding):
    from google.protobuf import text_format
    status, headers, body = scrape(service, "/metrics?name[]=vaskory_config_generation&name[]=vaskory_blocked",
                                   headers={"Accept": f"{PROTO}; encoding={encoding}"})
    assert status == 200 and headers["Content-Type"] == f"{PROTO}; encoding={encoding}; escaping=underscores"
    text = body.decode()
    assert text.endswith("\n")
    if encoding == "compact-text":
        blocks = text.splitlines()
    else:  # each family starts with its name field at the start of a line
        blocks = re.split(r"(?m)^(?=name: )", text)[1:]
    names = []
    for block in blocks:
        msg = metrics_pb2.MetricFamily()
        text_format.Parse(block, msg)
        names.append(msg.name)
    assert names == ["vaskory_blocked", "vaskory_config_generation"]


def prometheus_query(port, query):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": query})
    try:
        with urllib.request.urlopen(url, timeout=5) as resp:
            data = json.load(resp)
    except OSError:
        return None
    result = data.get("data", {}).get("result", [])
    return result[0]["value"][1] if result else None


@pytest.mark.parametrize("flags", [[], ["--enable-feature=native-histograms"]])
def test_real_prometheus_scrapes(service, tmp_path, flags):
    require_tool("prometheus", "prometheus is not installed")
    prom_port = free_port()
    cfg = tmp_path / "prometheus.yml"
    cfg.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: vaskory\n    static_configs:\n"
        f"      - targets: ['127.0.0.1:{service}']\n")
    proc = subprocess.Popen(
        ["prometheus", f"--config.file={cfg}", f"--storage.tsdb.path={tmp_path / 'data'}",
         f"--web.listen-address=127.0.0.1:{prom_port}", *flags],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: prometheus_query(prom_port, 'up{job="vaskory"}') == "1", timeout=60)
        assert wait_until(lambda: prometheus_query(prom_port, "vaskory_config_generation") == "42", timeout=30)
    finally:
        proc.kill()
        proc.wait()
