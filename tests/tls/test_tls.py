"""TLS between qel and an https stand-in whose certificates come from the test root that
the test copy of qel trusts: what is accepted reaches the service, what is refused is a
network error before any request byte is sent."""

from __future__ import annotations

import ssl

import pytest

from conftest import SYSTEM, run_qel, server_context

TLS1_2, TLS1_3 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3


def assert_reached_the_service(result, service) -> None:
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Ana Pop <ana@example.com>")
    (req,) = service.find("GET", "/me")
    assert req.headers["authorization"] == "Bearer test-key"
    assert req.headers["user-agent"] == f"qel/1.2.0 ({SYSTEM})"
    assert req.headers["accept"] == "application/json"
    assert req.headers["host"] == f"127.0.0.1:{service.port}"


# ---- accepted -------------------------------------------------------------------------


@pytest.mark.parametrize("cert, version, ciphers, group", [
    # TLS 1.3: every suite is AEAD; the key exchange groups the client offers. A server
    # left to its own choice takes the client's first key share, X25519 (Python cannot
    # name X25519 alone).
    ("ec", TLS1_3, None, None),
    ("ec", TLS1_3, None, "prime256v1"),
    ("ec", TLS1_3, None, "secp384r1"),  # not in the first key share: the server asks again
    ("rsa", TLS1_3, None, None),
    # TLS 1.2: ECDHE with each AEAD suite, for both kinds of server key.
    ("ec", TLS1_2, "ECDHE-ECDSA-AES128-GCM-SHA256", None),
    ("ec", TLS1_2, "ECDHE-ECDSA-AES256-GCM-SHA384", None),
    ("ec", TLS1_2, "ECDHE-ECDSA-CHACHA20-POLY1305", None),
    ("rsa", TLS1_2, "ECDHE-RSA-AES128-GCM-SHA256", None),
    ("rsa", TLS1_2, "ECDHE-RSA-AES256-GCM-SHA384", None),
    ("rsa", TLS1_2, "ECDHE-RSA-CHACHA20-POLY1305", None),
    ("ec", TLS1_2, "ECDHE-ECDSA-AES128-GCM-SHA256", "prime256v1"),
    ("ec", TLS1_2, "ECDHE-ECDSA-AES128-GCM-SHA256", "secp384r1"),
], ids=["1.3-x25519", "1.3-p256", "1.3-p384", "1.3-rsa",
        "1.2-ecdsa-aes128gcm", "1.2-ecdsa-aes256gcm", "1.2-ecdsa-chacha20",
        "1.2-rsa-aes128gcm", "1.2-rsa-aes256gcm", "1.2-rsa-chacha20",
        "1.2-p256", "1.2-p384"])
def test_modern_tls_reaches_the_service(env, server_certs, https_service,
                                        cert, version, ciphers, group):
    service = https_service(server_context(getattr(server_certs, cert), version=version,
                                           ciphers=ciphers, group=group))
    env["QEL_API_URL"] = service.url
    assert_reached_the_service(run_qel(["whoami"], env), service)


def test_an_upload_runs_over_one_tls_connection(env, server_certs, https_service, tmp_path):
    service = https_service(server_context(server_certs.ec))
    folder = tmp_path / "folder"
    (folder / "inner").mkdir(parents=True)
    for i, name in enumerate(["a.txt", "b.bin", "inner/c.txt"]):
        (folder / name).write_bytes(bytes([i]) * (1000 + i))
    env["QEL_API_URL"] = service.url
    result = run_qel(["send", "--quiet", "--parallel", "1", "folder"], env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"{service.origin}/t/1#key=")
    assert [t["status"] for t in service.transfers.values()] == ["active"]
    assert len(service.find("PUT")) == 3
    assert service.connections() == 1


def test_https_through_a_proxy_tunnel(env, server_certs, https_service):
    from recording_proxy import RecordingProxy

    service = https_service(server_context(server_certs.ec))
    proxy = RecordingProxy(credentials=("ana", "s3cret")).start()
    try:
        env["QEL_API_URL"] = service.url
        env["HTTPS_PROXY"] = f"http://ana:s3cret@127.0.0.1:{proxy.port}"
        result = run_qel(["whoami"], env)
    finally:
        proxy.stop()
    assert_reached_the_service(result, service)
    (tunnel,) = proxy.requests
    assert (tunnel.method, tunnel.target) == ("CONNECT", f"127.0.0.1:{service.port}")
    assert tunnel.headers["proxy-authorization"] == "Basic YW5hOnMzY3JldA=="
    assert "authorization" not in tunnel.headers  # the key travels inside the tunnel only


# ---- refused --------------------------------------------------------------------------


def assert_refused(result, service, why: str) -> None:
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(f"Error: Network error: {service.url}/me: Tls Failed: ")
    assert why in result.stderr
    assert service.find() == []


@pytest.mark.parametrize("cert, why", [
    ("other_name", "name"),
    ("expired", "expired"),
    ("not_yet_valid", "not yet valid"),
    ("self_signed", "self-signed"),
    ("unknown_issuer", "issuer"),
], ids=["other-name", "expired", "not-yet-valid", "self-signed", "unknown-issuer"])
def test_a_certificate_the_test_root_does_not_vouch_for_is_refused(
        env, server_certs, https_service, cert, why):
    service = https_service(server_context(getattr(server_certs, cert)))
    env["QEL_API_URL"] = service.url
    assert_refused(run_qel(["whoami"], env), service, why)


@pytest.mark.parametrize("cert, version, ciphers, group", [
    ("ec", ssl.TLSVersion.TLSv1_1, "ALL:@SECLEVEL=0", None),
    ("ec", ssl.TLSVersion.TLSv1, "ALL:@SECLEVEL=0", None),
    ("ec", TLS1_2, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256",
     None),
    ("rsa", TLS1_2, "AES128-GCM-SHA256:AES256-GCM-SHA384", None),  # no forward secrecy
    ("rsa", TLS1_2, "DHE-RSA-AES128-GCM-SHA256", None),  # finite-field, not elliptic
    ("ec", TLS1_3, None, "secp521r1"),  # a group the client does not offer
], ids=["tls-1.1", "tls-1.0", "cbc-only", "rsa-key-exchange", "dhe", "p521-only"])
def test_weak_tls_is_refused_with_a_good_certificate(env, server_certs, https_service,
                                                     cert, version, ciphers, group):
    service = https_service(server_context(getattr(server_certs, cert), version=version,
                                           ciphers=ciphers, group=group))
    env["QEL_API_URL"] = service.url
    result = run_qel(["whoami"], env)
    assert_refused(result, service, "")
    assert "certificate" not in result.stderr  # the handshake failed before any check
