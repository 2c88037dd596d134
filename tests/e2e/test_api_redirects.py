"""Redirects are followed by the client itself: limits, method changes, and the key never
travelling to the redirect's target."""

from __future__ import annotations

import json
import os
import signal

import pytest

from conftest import USER_AGENT, run_qel
from fake_service import FakeService
from test_send_interrupt import CHUNK, CHUNK_PATH, TRANSFER_PATH, interrupted_upload

ACCOUNT = {"name": "Moved", "email": "m@example.com"}


@pytest.fixture
def elsewhere():
    """A second recording server on another port: the target of cross-origin redirects."""
    s = FakeService().start()
    s.accept_any_key = True
    yield s
    s.stop()


def test_the_key_is_not_sent_to_another_origin(api_env, service, elsewhere):
    service.on("GET", "/me", status=302, headers={"Location": elsewhere.url + "/me"})
    result = run_qel(["whoami"], api_env)
    # Without the key the target refuses, which shows that it did not get one.
    assert result.stderr == "Error: Invalid API key. (unauthorized, HTTP 401)\n"
    (req,) = elsewhere.find("GET", "/me")
    assert "authorization" not in req.headers
    assert req.headers["accept"] == "application/json"
    assert req.headers["user-agent"] == USER_AGENT


def test_the_key_is_not_sent_even_to_the_same_origin(api_env, service):
    service.on("GET", "/me", status=301, headers={"Location": "/api/v1/me-moved"})
    service.on("GET", "/me-moved", json=ACCOUNT)
    result = run_qel(["--json", "whoami"], api_env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == ACCOUNT
    first, second = service.find("GET")
    assert first.headers["authorization"] == "Bearer test-key"
    assert "authorization" not in second.headers


@pytest.mark.parametrize("location, path", [
    ("me2", "/me2"),
    ("../v1/./me2?x=1", "/me2?x=1"),
    ("?page=2", "/me?page=2"),
])
def test_relative_locations_resolve_against_the_request_url(api_env, service, location, path):
    service.on("GET", "/me", status=302, headers={"Location": location})
    service.on("GET", r".*", json=ACCOUNT)
    assert run_qel(["whoami"], api_env).returncode == 0
    assert [r.path for r in service.find("GET")] == ["/me", path]


def chain(service, replies: int, status: int = 302, method: str = "GET") -> None:
    service.on(method, "/me", status=status, headers={"Location": "/api/v1/hop1"})
    for i in range(1, replies):
        service.on("GET", f"/hop{i}", status=status, headers={"Location": f"/api/v1/hop{i + 1}"})
    service.on("GET", f"/hop{replies}", json=ACCOUNT)


def test_four_redirects_are_followed(api_env, service):
    chain(service, 4)
    assert run_qel(["whoami"], api_env).returncode == 0
    assert len(service.find("GET")) == 5


def test_the_fifth_redirect_reply_fails_the_request(api_env, service):
    chain(service, 5)
    result = run_qel(["whoami"], api_env)
    assert result.returncode == 1
    assert result.stderr == f"Error: Network error: {service.url}/hop4: Too Many Redirects\n"
    assert len(service.find("GET")) == 5


def not_followed(url: str, method: str, status: int) -> str:
    return (f"The server redirected the request to {url}, which is not followed for a "
            f"{method} request. (http_error, HTTP {status})")


# Every request but a GET must reach the service as it was sent: a redirect that would make
# it a GET, or drop its body, or that is not followed at all, fails it and is not retried.
CHANGING = [301, 302, 303, 307, 308]


def answer_everything(service, path: str, reply: dict) -> None:
    for method in ("GET", "POST", "PUT", "DELETE"):
        service.on(method, path, json=reply, times=None)


@pytest.mark.parametrize("status", CHANGING)
def test_a_redirected_delete_fails_instead_of_passing_for_done(api_env, service, status):
    # Taken for the service's answer, the target's JSON would report the transfer deleted.
    service.add_transfer(id=4)
    service.on("DELETE", "/transfers/4", status=status, headers={"Location": "/api/v1/gone"},
               json={"deleted": True})
    answer_everything(service, "/gone", {"deleted": True})
    result = run_qel(["delete", "4", "--yes"], api_env)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == f"Error: {not_followed(service.url + '/gone', 'DELETE', status)}\n"
    assert service.find(path="/gone") == []
    assert len(service.find("DELETE")) == 1, "not retried"
    assert 4 in service.transfers


def test_a_redirected_clean_up_after_an_interrupt_is_not_reported_as_done(api_env, service,
                                                                         tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(2 * CHUNK + 5))
    service.on("PUT", CHUNK_PATH, delay=60, times=None, json={"received": 1})
    service.on("DELETE", TRANSFER_PATH, status=302, headers={"Location": "/api/v1/gone"})
    answer_everything(service, "/gone", {"deleted": True})
    proc, out, err = interrupted_upload(service, ["send", big], api_env, signal.SIGINT)
    (transfer,) = service.transfers.values()
    assert proc.returncode == 130
    assert err.endswith(
        f"Upload cancelled, but transfer #{transfer['id']} could not be deleted: "
        f"{not_followed(service.url + '/gone', 'DELETE', 302)}\n"), err
    assert service.find(path="/gone") == []


@pytest.fixture
def post_env(env, service, tmp_path, config_file):
    """Runs that POST: logout revokes a saved sign-in token with an empty body, login
    starts the device sign-in with a JSON one (no browser opener on PATH)."""
    config_file.parent.mkdir(parents=True)
    config_file.write_text(json.dumps({"api_key": "qec_saved"}))
    (tmp_path / "bin").mkdir()
    return dict(env, QEL_API_URL=service.url, PATH=str(tmp_path / "bin"))


@pytest.mark.parametrize("status", CHANGING)
def test_a_redirected_sign_out_is_not_followed_and_still_signs_out(post_env, service,
                                                                  config_file, status):
    service.on("POST", "/auth/revoke", status=status, headers={"Location": "/api/v1/moved"})
    answer_everything(service, "/moved", {"revoked": True})
    result = run_qel(["logout"], post_env)
    # The revocation's outcome is ignored, as always.
    assert (result.returncode, result.stdout, result.stderr) == (0, "Logged out.\n", "")
    assert service.find(path="/moved") == []
    assert [r.method for r in service.find()] == ["POST"]
    assert not config_file.exists() or "qec_saved" not in config_file.read_text()


@pytest.mark.parametrize("status", CHANGING)
@pytest.mark.parametrize("path", ["/auth/device", "/auth/token"])
def test_a_redirected_sign_in_request_ends_the_sign_in(post_env, service, path, status):
    # The target answers what would pass for the service's own reply to either request.
    service.pending_polls = 0
    service.on("POST", path, status=status, headers={"Location": "/api/v1/moved"})
    answer_everything(service, "/moved", {"device_code": "d", "interval": 0,
                                          "access_token": "qec_elsewhere"})
    result = run_qel(["login"], post_env)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.endswith(
        f"Error: {not_followed(service.url + '/moved', 'POST', status)}\n"), result.stderr
    assert service.find(path="/moved") == []
    assert len(service.find("POST", path)) == 1, "not retried"
    assert service.find("GET") == []


@pytest.mark.parametrize("status", [307, 308])
def test_get_is_followed_on_307_and_308(api_env, service, status):
    chain(service, 2, status=status)
    assert run_qel(["whoami"], api_env).returncode == 0


@pytest.mark.parametrize("status, headers", [(300, {"Location": "/api/v1/x"}), (302, {})])
def test_other_3xx_replies_are_handed_over_as_they_are(api_env, service, status, headers):
    service.on("GET", "/me", status=status, headers=headers, json=ACCOUNT)
    result = run_qel(["--json", "whoami"], api_env)
    assert result.returncode == 0
    assert json.loads(result.stdout) == ACCOUNT
    assert len(service.find()) == 1


UPLOAD_REQUESTS = {
    "create": ("POST", "/transfers"),
    "chunk": ("PUT", r"/transfers/\d+/files/0/chunks/0"),
    "finalize": ("POST", r"/transfers/\d+/finalize"),
}


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("name", list(UPLOAD_REQUESTS))
def test_a_redirected_upload_request_fails_instead_of_passing_for_done(api_env, service,
                                                                      tmp_path, name, status):
    # The redirect and its target both answer with JSON that could pass for the service's
    # own answer: taken for it, the transfer would be reported ready without its data.
    method, path = UPLOAD_REQUESTS[name]
    looks_done = {"id": 9, "status": "active", "url": "https://dl.test/9", "received": 1}
    service.on(method, path, status=status, headers={"Location": "/api/v1/elsewhere"},
               json=looks_done)
    for any_method in ("GET", "POST", "PUT"):
        service.on(any_method, "/elsewhere", json=looks_done, times=None)
    f = tmp_path / "f.txt"
    f.write_bytes(b"x")

    r = run_qel(["send", f], api_env)

    assert r.returncode == 1
    assert r.stdout == ""
    failed = "f.txt: " if name == "chunk" else ""
    assert r.stderr.endswith(
        f"Error: {failed}{not_followed(service.url + '/elsewhere', method, status)}\n"), r.stderr
    assert service.find(path="/elsewhere") == []
    assert len(service.find(method, path)) == 1, "not retried"
    # Only a chunk's failure deletes the transfer; nothing runs after the failed request.
    assert len(service.find("DELETE")) == (1 if name == "chunk" else 0)
    later = {"create": "PUT", "chunk": "POST"}.get(name)
    if later == "PUT":
        assert service.find("PUT") == []
    elif later == "POST":
        assert service.find("POST", r"/transfers/\d+/finalize") == []
