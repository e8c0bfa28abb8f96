"""The usage service's address: `_usage_url` and `UsageTracker._endpoint`."""

import importlib
import sys
import types

import pytest

rg = importlib.import_module("velmor.core.running_guard")

URL_CASES = [
    ("https://velmor.example/api/validate", "https://velmor.example/api/usage"),
    ("https://velmor.example/v2/api/validate?client=desk", "https://velmor.example/v2/api/usage?client=desk"),
    ("https://h/api/validate/api/validate", "https://h/api/usage/api/usage"),
    ("https://h/api/validatex", "https://h/api/usagex"),
    ("https://velmor.example/", "https://velmor.example/api/usage"),
    ("https://velmor.example/base/", "https://velmor.example/base/api/usage"),
    ("https://velmor.example/api/check", "https://velmor.example/api/api/usage"),
    ("https://velmor.example/a/b/c", "https://velmor.example/a/b/api/usage"),
    # scheme and host alone: the path is added, the host is kept
    ("https://velmor.example", "https://velmor.example/api/usage"),
    ("http://127.0.0.1:8123", "http://127.0.0.1:8123/api/usage"),
    ("  https://velmor.example/api/validate \n", "https://velmor.example/api/usage"),
    ("\u3000https://h/api/validate\u2003", "https://h/api/usage"),
    ("velmor.example", "velmor.example/api/usage"),
    ("/", "/api/usage"),
    ("   ", ""),
    ("", ""),
    (None, ""),
    (0, ""),
    ([], ""),
]


@pytest.mark.parametrize("validate_url, expected", URL_CASES)
def test_usage_url_table(validate_url, expected):
    result = rg._usage_url(validate_url)
    assert result == expected and type(result) is str


def test_usage_url_by_name_and_text_subclass():
    class Url(str):
        pass

    assert rg._usage_url(validate_url=Url(" https://h/api/validate ")) == "https://h/api/usage"


@pytest.mark.parametrize("value", [5, ["https://h/api/validate"], object()])
def test_usage_url_refuses_other_true_values(value):
    with pytest.raises(AttributeError, match="no attribute 'strip'"):
        rg._usage_url(value)


# -- _endpoint -------------------------------------------------------------------------------


def install_validator(monkeypatch, **names):
    module = types.ModuleType("velmor.auth.validator")
    vars(module).update(names)
    monkeypatch.setitem(sys.modules, "velmor.auth.validator", module)
    return module


@pytest.mark.parametrize(
    "names, expected",
    [
        ({"_DEFAULT_VALIDATION_URL": "https://h/api/validate", "_SERVER_API_KEY": " k "}, ("https://h/api/usage", " k ")),
        ({"_DEFAULT_VALIDATION_URL": "https://h/api/validate", "_SERVER_API_KEY": None}, ("https://h/api/usage", "")),
        ({"_DEFAULT_VALIDATION_URL": "https://h/api/validate", "_SERVER_API_KEY": ""}, ("https://h/api/usage", "")),
        ({"_DEFAULT_VALIDATION_URL": None, "_SERVER_API_KEY": "k"}, ("", "k")),
        ({"_DEFAULT_VALIDATION_URL": 42, "_SERVER_API_KEY": "k"}, ("", "")),
        ({"_SERVER_API_KEY": "k"}, ("", "")),
        ({"_DEFAULT_VALIDATION_URL": "https://h/api/validate"}, ("", "")),
    ],
)
def test_endpoint_reads_the_validator_anew(monkeypatch, names, expected):
    install_validator(monkeypatch, **names)
    assert rg.UsageTracker._endpoint() == expected


def test_endpoint_without_validator_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "velmor.auth.validator", None)
    assert rg.UsageTracker._endpoint() == ("", "")
    install_validator(monkeypatch, _DEFAULT_VALIDATION_URL="https://h/api/validate", _SERVER_API_KEY="k")
    assert rg.UsageTracker._endpoint() == ("https://h/api/usage", "k")


def test_endpoint_uses_the_module_usage_url_at_call_time(monkeypatch):
    install_validator(monkeypatch, _DEFAULT_VALIDATION_URL="https://h/api/validate", _SERVER_API_KEY="k")
    monkeypatch.setattr(rg, "_usage_url", lambda url: "derived:" + url)
    assert rg.UsageTracker._endpoint() == ("derived:https://h/api/validate", "k")


def test_endpoint_lets_interrupts_through(monkeypatch):
    install_validator(monkeypatch, _DEFAULT_VALIDATION_URL="https://h/api/validate", _SERVER_API_KEY="k")

    def interrupted(url):
        raise KeyboardInterrupt

    monkeypatch.setattr(rg, "_usage_url", interrupted)
    with pytest.raises(KeyboardInterrupt):
        rg.UsageTracker._endpoint()
