"""Proxies from the environment, the NO_PROXY rule, and TLS verification against the
built-in roots only."""

from __future__ import annotations

import socket
import ssl

import pytest

from conftest import USER_AGENT, run_qel, skip_on_windows
from fake_service import FakeService
from recording_proxy import RecordingProxy
from tls_stand_in import self_signed_context


@pytest.fixture
def proxy():
    p = RecordingProxy().start()
    yield p
    p.stop()


@pytest.fixture
def tls_service(tmp_path):
    s = FakeService().start(tls=self_signed_context(tmp_path))
    yield s
    s.stop()


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_plain_http_goes_through_the_proxy(api_env, service, proxy):
    api_env["HTTP_PROXY"] = proxy.address
    result = run_qel(["whoami"], api_env)
    assert result.returncode == 0, result.stderr
    (req,) = proxy.requests
    assert (req.method, req.target) == ("GET", service.url + "/me")
    assert req.headers["authorization"] == "Bearer test-key"
    assert len(service.find("GET", "/me")) == 1


@pytest.mark.parametrize("name", ["ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                                  "HTTP_PROXY", "http_proxy"])
def test_each_variable_is_read(api_env, proxy, name):
    api_env[name] = proxy.address
    assert run_qel(["whoami"], api_env).returncode == 0
    assert len(proxy.requests) == 1


def test_the_first_acceptable_variable_wins(api_env, proxy):
    dead = f"http://127.0.0.1:{closed_port()}"
    api_env.update({
        "ALL_PROXY": "https://127.0.0.1:1",   # https proxies are not accepted: skipped
        "all_proxy": "ftp://127.0.0.1:1",     # nor other schemes
        "HTTPS_PROXY": proxy.address,
        "https_proxy": dead,
        "HTTP_PROXY": dead,
    })
    result = run_qel(["whoami"], api_env)
    assert result.returncode == 0, result.stderr
    assert len(proxy.requests) == 1


def test_unacceptable_addresses_leave_no_proxy_at_all(api_env, service):
    dead = closed_port()
    api_env.update({
        "HTTPS_PROXY": f"https://127.0.0.1:{dead}",
        "http_proxy": f"ftp://127.0.0.1:{dead}",
        "HTTP_PROXY": f"http://user@127.0.0.1:{dead}",  # a user name without a password
    })
    result = run_qel(["whoami"], api_env)
    assert result.returncode == 0, result.stderr
    assert len(service.find("GET", "/me")) == 1


def test_variables_that_are_not_text_are_skipped(api_env, service, proxy):
    # "\udcff" reaches the program as the byte 0xFF: set, but not valid text.
    api_env["ALL_PROXY"] = f"http://127.0.0.1:{closed_port()}/\udcff"
    api_env["HTTPS_PROXY"] = proxy.address
    api_env["NO_PROXY"] = "127.0.0.1\udcff"
    api_env["no_proxy"] = "other.example"
    assert run_qel(["whoami"], api_env).returncode == 0
    assert len(proxy.requests) == 1


def test_a_socks_proxy_fails_every_request(api_env, service, proxy):
    api_env["ALL_PROXY"] = "socks5://127.0.0.1:1080"
    api_env["HTTPS_PROXY"] = proxy.address
    result = run_qel(["whoami"], api_env)
    assert result.returncode == 1
    assert result.stderr.startswith(f"Error: Network error: {service.url}/me: ")
    assert proxy.requests == [] and service.find() == []


@pytest.mark.parametrize("no_proxy", [
    {"NO_PROXY": "127.0.0.1"},
    {"NO_PROXY": "other.example, *, x"},
    {"no_proxy": ".0.0.1"},
    {"NO_PROXY": "127.0.0.1:9"},
])
def test_excluded_hosts_go_direct(api_env, service, proxy, no_proxy):
    api_env["HTTP_PROXY"] = proxy.address
    api_env.update(no_proxy)
    assert run_qel(["whoami"], api_env).returncode == 0
    assert proxy.requests == []
    assert len(service.find("GET", "/me")) == 1


@pytest.mark.parametrize("no_proxy", [
    # An empty NO_PROXY wins over no_proxy.
    pytest.param({"NO_PROXY": "", "no_proxy": "127.0.0.1"}, marks=skip_on_windows(
        "names of environment variables ignore letter case: NO_PROXY and no_proxy are one")),
    {"NO_PROXY": "27.0.0.1"},                    # no dot before it: not a parent domain
    {"NO_PROXY": "example.com"},
])
def test_hosts_not_excluded_use_the_proxy(api_env, proxy, no_proxy):
    api_env["HTTP_PROXY"] = proxy.address
    api_env.update(no_proxy)
    assert run_qel(["whoami"], api_env).returncode == 0
    assert len(proxy.requests) == 1


def test_the_user_part_of_the_base_url_is_not_its_host(api_env, service, proxy):
    # Taken for the host, "user:pw@127.0.0.1" would escape the entry, and the key would go
    # to the proxy.
    api_env.update(QEL_API_URL=service.url.replace("http://", "http://user:pw@"),
                   HTTP_PROXY=proxy.address, NO_PROXY="127.0.0.1")
    result = run_qel(["whoami"], api_env)
    assert result.returncode == 0, result.stderr
    assert proxy.requests == []
    assert len(service.find("GET", "/me")) == 1


@pytest.mark.parametrize("no_proxy, proxied", [
    ("::1", False), ("[::1]", False), ("[::1]:9", False), ("x.example,::1", False),
    ("[::2]", True), ("::2", True),
])
def test_an_ipv6_host_matches_entries_with_or_without_brackets(api_env, proxy, no_proxy,
                                                              proxied):
    # Nothing listens there: the request fails either way, directly or behind the proxy.
    api_env.update(QEL_API_URL=f"http://[::1]:{closed_port()}/api/v1",
                   HTTP_PROXY=proxy.address, NO_PROXY=no_proxy)
    result = run_qel(["whoami"], api_env)
    assert result.returncode == 1
    assert len(proxy.requests) == (1 if proxied else 0), result.stderr


def test_an_excluded_host_ignores_even_a_socks_proxy(api_env):
    api_env["ALL_PROXY"] = "socks5://127.0.0.1:1080"
    api_env["NO_PROXY"] = "*"
    assert run_qel(["whoami"], api_env).returncode == 0


def test_https_is_tunnelled_with_connect_and_basic_credentials(api_env, tls_service):
    proxy = RecordingProxy(credentials=("ana", "s3cret")).start()
    try:
        api_env["QEL_API_URL"] = tls_service.url
        api_env["HTTPS_PROXY"] = f"http://ana:s3cret@127.0.0.1:{proxy.port}/"
        result = run_qel(["whoami"], api_env)
    finally:
        proxy.stop()
    (req,) = proxy.requests
    assert (req.method, req.target) == ("CONNECT", f"127.0.0.1:{tls_service.port}")
    assert req.headers["proxy-authorization"] == "Basic YW5hOnMzY3JldA=="
    assert req.headers["user-agent"] == USER_AGENT
    assert "authorization" not in req.headers
    # TLS then runs inside the tunnel, against a certificate no built-in root vouches for.
    assert result.returncode == 1
    assert result.stderr.startswith(f"Error: Network error: {tls_service.url}/me: ")


def test_a_proxy_that_refuses_the_tunnel(api_env, tls_service):
    proxy = RecordingProxy(credentials=("ana", "right")).start()
    try:
        api_env["QEL_API_URL"] = tls_service.url
        api_env["HTTPS_PROXY"] = f"http://ana:wrong@127.0.0.1:{proxy.port}"
        result = run_qel(["whoami"], api_env)
    finally:
        proxy.stop()
    assert result.returncode == 1
    assert result.stderr.startswith(f"Error: Network error: {tls_service.url}/me: Proxy Failed")


def test_a_self_signed_server_is_refused_whatever_the_system_trusts(api_env, tls_service,
                                                                     tmp_path):
    api_env["QEL_API_URL"] = tls_service.url
    # Pointing the usual variables at the certificate must not make it trusted.
    for name in ("SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"):
        api_env[name] = str(tmp_path / "cert.pem")
    api_env["SSL_CERT_DIR"] = str(tmp_path)
    result = run_qel(["whoami"], api_env)
    assert result.returncode == 1
    assert result.stderr.startswith(f"Error: Network error: {tls_service.url}/me: ")
    assert "certificate" in result.stderr
    assert tls_service.find() == []


@pytest.mark.parametrize("ciphers, maximum", [
    ("ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", ssl.TLSVersion.TLSv1_2),  # no AEAD suite
    ("ALL:@SECLEVEL=0", ssl.TLSVersion.TLSv1_1),                      # below TLS 1.2
], ids=["cbc-only", "tls-1.1"])
def test_weak_tls_is_refused_before_any_certificate_check(api_env, tmp_path, ciphers, maximum):
    s = FakeService().start(tls=self_signed_context(tmp_path, ciphers=ciphers, maximum=maximum))
    try:
        api_env["QEL_API_URL"] = s.url
        result = run_qel(["whoami"], api_env)
    finally:
        s.stop()
    assert result.returncode == 1
    assert result.stderr.startswith(f"Error: Network error: {s.url}/me: Tls Failed")
    assert "certificate" not in result.stderr
