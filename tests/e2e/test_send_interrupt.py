"""Interrupting an upload: the half-made transfer is deleted, the program says so and ends
with 130; a request whose outcome still matters (the create, a deletion) is given a few
seconds, no more; a second interrupt ends it at once; an interrupt outside the upload ends
the program as it always did."""

from __future__ import annotations

import os
import pty
import signal
import subprocess
import time

import pytest

from conftest import WINDOWS, TerminalOutput, qel_call, skip_on_windows, take_terminal
from fake_service import error_body
from test_terminal_text import HOSTILE, SHOWN

CHUNK = 8 * 1024 * 1024
CHUNK_PATH = r"/transfers/\d+/files/\d+/chunks/\d+"
TRANSFER_PATH = r"/transfers/\d+"
FINALIZE_PATH = r"/transfers/\d+/finalize"
CANCELLED = "Upload cancelled; the transfer was deleted.\n"
# What a request given a few seconds after the interrupt fails with when they run out.
GRACE_RAN_OUT = "Timed Out: Operation timed out 3000 milliseconds after it was cancelled"
# Longer than any test waits: a request held this long has surely not been answered.
NEVER = 600

# Under Wine a SIGINT reaches the program as a console Ctrl-C, as on Windows.


def wait_for(condition, timeout: float = 30) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def default_interrupts() -> None:
    # As from a terminal: a test runner started in the background may pass them on ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def start(args, env, stdin) -> subprocess.Popen:
    return subprocess.Popen(**qel_call(args, env), stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            encoding="utf-8", errors="surrogateescape",
                            preexec_fn=default_interrupts)


def interrupted_upload(service, args, env, *signals, between=None, arrived=("PUT", CHUNK_PATH)):
    """Starts the upload, sends the signals once the request `arrived` (method, path) has
    reached the service (calling `between` before each further one), and returns the ended
    process and its output. Its standard input stays open and empty: a program waiting for
    Enter would not end."""
    stdin, keep_open = os.pipe()
    proc = start(args, env, stdin)
    os.close(stdin)
    try:
        assert wait_for(lambda: service.find(*arrived)), f"no {arrived} request arrived"
        for i, sig in enumerate(signals):
            if i > 0 and between is not None:
                between()
            proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
        os.close(keep_open)
    return proc, out, err


@pytest.fixture
def three_chunks(tmp_path):
    path = tmp_path / "big.bin"
    path.write_bytes(os.urandom(2 * CHUNK + 5))
    return path


@pytest.fixture
def held_chunks(service):
    """The stand-in holds every chunk, so the upload is surely under way when interrupted."""
    service.on("PUT", CHUNK_PATH, delay=60, times=None, json={"received": 1})


@pytest.mark.parametrize("command", ["send", "sendto"])
def test_an_interrupt_deletes_the_transfer_and_ends_with_130(api_env, service, three_chunks,
                                                             held_chunks, command):
    proc, out, err = interrupted_upload(service, [command, three_chunks], api_env,
                                        signal.SIGINT)
    assert proc.returncode == 130, err
    assert out == ""
    assert err.endswith(CANCELLED), err
    assert len(service.find("POST", "/transfers")) == 1
    assert len(service.find("DELETE", TRANSFER_PATH)) == 1
    assert not service.transfers, "the transfer is gone from the service"
    assert not service.find("POST", FINALIZE_PATH)


@pytest.mark.skipif(WINDOWS, reason="Windows has no SIGTERM; Wine ends the program itself")
def test_sigterm_cancels_the_upload_the_same_way(api_env, service, three_chunks, held_chunks):
    proc, _, err = interrupted_upload(service, ["send", three_chunks], api_env, signal.SIGTERM)
    assert (proc.returncode, err.splitlines()[-1:]) == (130, [CANCELLED.strip()])
    assert len(service.find("DELETE", TRANSFER_PATH)) == 1
    assert not service.find("POST", FINALIZE_PATH)


def test_a_failed_deletion_is_reported_and_not_repeated(api_env, service, three_chunks,
                                                        held_chunks):
    service.on("DELETE", TRANSFER_PATH, status=503,
               json={"error": {"code": "unavailable", "message": "Try later."}})
    proc, _, err = interrupted_upload(service, ["send", three_chunks], api_env, signal.SIGINT)
    (transfer,) = service.transfers.values()
    assert proc.returncode == 130
    assert err.endswith(f"Upload cancelled, but transfer #{transfer['id']} could not be "
                        "deleted: Try later. (unavailable, HTTP 503)\n"), err
    assert len(service.find("DELETE", TRANSFER_PATH)) == 1
    assert not service.find("POST", FINALIZE_PATH)


@pytest.mark.parametrize("command", ["send", "sendto"])
def test_the_cancel_line_shows_no_control_characters(api_env, service, three_chunks,
                                                    held_chunks, command):
    # The reason the service gives for refusing the deletion is its text, filtered as such.
    service.on("DELETE", TRANSFER_PATH, status=500, json=error_body("busy", HOSTILE))
    proc, _, err = interrupted_upload(service, [command, three_chunks], api_env, signal.SIGINT)
    (transfer,) = service.transfers.values()
    assert proc.returncode == 130
    assert err.endswith(f"Upload cancelled, but transfer #{transfer['id']} could not be "
                        f"deleted: {SHOWN} (busy, HTTP 500)\n"), err


@pytest.fixture
def one_chunk(tmp_path):
    path = tmp_path / "small.bin"
    path.write_bytes(b"x" * 1000)
    return path


@pytest.mark.parametrize("answer, deleted", [(1, True), (NEVER, False)],
                         ids=["answered-in-time", "never-answered"])
def test_an_interrupt_during_the_deletion_after_a_refused_chunk(api_env, service, one_chunk,
                                                                 answer, deleted):
    # The chunk is refused for good, so the transfer is being deleted when the interrupt
    # comes: the deletion is given a few seconds, and the upload ends as cancelled.
    service.on("PUT", CHUNK_PATH, status=400, json=error_body("bad_chunk", "Bad chunk."))
    service.on("DELETE", TRANSFER_PATH, delay=answer, json={"deleted": True})
    proc, out, err = interrupted_upload(service, ["send", one_chunk], api_env, signal.SIGINT,
                                        arrived=("DELETE", TRANSFER_PATH))
    (transfer,) = service.transfers.values()  # the scripted deletion leaves it in place
    assert proc.returncode == 130, err
    assert out == ""
    if deleted:
        assert err.endswith(CANCELLED), err
    else:
        tid = transfer["id"]
        assert err.endswith(f"Upload cancelled, but transfer #{tid} could not be deleted: "
                            f"Network error: {service.url}/transfers/{tid}: {GRACE_RAN_OUT}\n"), err
    assert "Bad chunk." not in err
    assert len(service.find("DELETE", TRANSFER_PATH)) == 1


@pytest.mark.parametrize("reply", [{"delay": 1}, {"delay": NEVER}, {"trickle": 1.0}],
                         ids=["answered-in-time", "held", "trickled-byte-by-byte"])
def test_an_interrupt_during_the_create(api_env, service, three_chunks, reply):
    # The service makes the transfer at once; its reply comes a second later, never, or at
    # one byte a second. The create is given a few seconds after the interrupt: a reply in
    # time lets the transfer be deleted; without one, the line says a transfer may be left.
    transfer = service.add_transfer(status="pending")
    service.on("POST", "/transfers", status=201, json={"id": transfer["id"], "status": "pending"},
               **reply)
    proc, out, err = interrupted_upload(service, ["send", three_chunks], api_env, signal.SIGINT,
                                        arrived=("POST", "/transfers"))
    assert proc.returncode == 130, err
    assert out == ""
    assert not service.find("PUT")
    if reply.get("delay") == 1:
        assert err.endswith(CANCELLED), err
        assert not service.transfers
    else:
        assert err.endswith("Upload cancelled, but a transfer may have been made and could not "
                            f"be deleted: Network error: {service.url}/transfers: "
                            f"{GRACE_RAN_OUT}\n"), err
        assert not service.find("DELETE")


@skip_on_windows("Windows has no SIGHUP; closing the console window is its counterpart, which "
                 "a signal to Wine cannot show")
def test_a_hangup_cancels_the_upload_like_an_interrupt(api_env, service, three_chunks,
                                                       held_chunks):
    # The terminal's window was closed: the transfer is not left behind.
    proc, _, err = interrupted_upload(service, ["send", three_chunks], api_env, signal.SIGHUP)
    assert (proc.returncode, err.splitlines()[-1:]) == (130, [CANCELLED.strip()])
    assert len(service.find("DELETE", TRANSFER_PATH)) == 1
    assert not service.transfers
    assert not service.find("POST", FINALIZE_PATH)


def test_a_second_interrupt_ends_the_program_at_once(api_env, service, three_chunks,
                                                     held_chunks):
    # The stand-in holds the deletion too: the program is still waiting for it when the
    # second interrupt comes, and ends there without another word.
    service.on("DELETE", TRANSFER_PATH, delay=60, json={"deleted": True})
    proc, _, err = interrupted_upload(
        service, ["send", three_chunks], api_env, signal.SIGINT, signal.SIGINT,
        between=lambda: wait_for(lambda: service.find("DELETE")))
    assert proc.returncode == 130
    assert len(service.find("DELETE", TRANSFER_PATH)) == 1
    assert "Upload cancelled" not in err
    assert not service.find("POST", FINALIZE_PATH)


@pytest.mark.skipif(WINDOWS, reason="Wine's console keeps the terminal in raw mode and "
                    "echoes by itself, so the terminal's echo setting shows nothing")
def test_an_interrupt_at_the_password_prompt_ends_the_program_as_before(api_env, service,
                                                                        tmp_path):
    # Before the upload starts, an interrupt ends the program by the signal itself, with the
    # terminal's echo restored, and nothing reaches the service.
    (tmp_path / "a.txt").write_text("a")
    master, slave = pty.openpty()

    terminal = TerminalOutput(master)

    def take_terminal_with_default_interrupts():
        default_interrupts()
        take_terminal()

    try:
        proc = subprocess.Popen(**qel_call(["send", "--ask-password", tmp_path / "a.txt"], api_env),
                                stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=take_terminal_with_default_interrupts)
        os.close(slave)
        terminal.read_until(lambda: b"Password for the transfer: " in terminal.seen
                            and not terminal.echoes())
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=60)
        echo_restored = terminal.echoes()
    finally:
        os.close(master)
    assert proc.returncode == -signal.SIGINT
    assert echo_restored
    assert not service.find("POST", "/transfers")
