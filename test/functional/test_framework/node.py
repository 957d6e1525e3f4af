"""One qmar-node process: started in its own data folder with its output kept in files,
waited on by polling, talked to over RPC, stopped by the RPC method `stop`."""

import base64
import http.client
import json
import os
import re
import resource
import signal
import subprocess

from .util import DEFAULT_TIMEOUT, TestFailure, duration_text, free_port, wait_until

# Options every test node gets unless a test asks otherwise: nothing leaves this machine.
SAFE_ARGS = ["--no-stats", "--no-seeds", "--no-upnp"]


class RpcError(Exception):
    def __init__(self, method, error):
        super().__init__(f"{method}: {error}")
        self.error = error


class TestNode:
    def __init__(self, index, binary, base_dir, network="regtest"):
        self.index = index
        self.binary = binary
        self.network = network
        self.dir = os.path.join(base_dir, f"node{index}")
        os.makedirs(self.dir, exist_ok=True)
        self.datadir = os.path.join(self.dir, "data")
        self.p2p_port = free_port()
        self.rpc_port = free_port()
        self.process = None
        self.runs = []  # (args, stdout path, stderr path, exit code or None) of every start

    # Starting and stopping.

    def default_args(self):
        args = ["--network", self.network, "--datadir", self.datadir] + SAFE_ARGS
        args += ["--listen", f"127.0.0.1:{self.p2p_port}", "--rpc-port", str(self.rpc_port)]
        return args

    def start(self, extra_args=(), env=None, default_args=True, stdin=subprocess.DEVNULL, file_size_limit=None,
              descriptor_limit=None):
        """Starts the process; returns at once. Each start writes its own output files.
        `file_size_limit` (bytes) caps every file the process writes (RLIMIT_FSIZE): a write
        past it fails as on a full disk. `descriptor_limit` (soft, hard) is the process's
        limit on open files (RLIMIT_NOFILE), as `prlimit --nofile=soft:hard` sets it."""
        if self.running():
            raise TestFailure(f"node{self.index} is already running")
        args = (self.default_args() if default_args else []) + list(extra_args)
        run = len(self.runs)
        out_path = os.path.join(self.dir, f"stdout.{run}.log")
        err_path = os.path.join(self.dir, f"stderr.{run}.log")
        process_env = dict(os.environ)
        if env:
            process_env.update(env)
        preexec = None
        if file_size_limit is not None or descriptor_limit is not None:
            def preexec():
                if file_size_limit is not None:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
                if descriptor_limit is not None:
                    resource.setrlimit(resource.RLIMIT_NOFILE, descriptor_limit)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            self.process = subprocess.Popen([self.binary] + args, stdout=out, stderr=err,
                                            stdin=stdin, env=process_env, preexec_fn=preexec)
        self.runs.append([args, out_path, err_path, None])
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def send_signal(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end; returns its exit code (negative: killed by that
        signal)."""
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"node{self.index} did not end within {duration_text(timeout)}")
        self.runs[-1][3] = code
        return code

    def stop(self, sig=None, timeout=DEFAULT_TIMEOUT):
        """An orderly stop, by the RPC method `stop` unless a signal is given; returns the exit
        code."""
        if sig is None:
            self.wait_for_rpc(timeout)
            status, body = self.rpc_raw("stop")
            if status != 200 or body != {"error": None, "result": "Quillmar node stopping"}:
                raise TestFailure(f"node{self.index}: stop answered {status} {body}")
        else:
            self.send_signal(sig)
        return self.wait_exit(timeout)

    def run_to_end(self, extra_args=(), env=None, default_args=True, timeout=DEFAULT_TIMEOUT):
        """Starts the process and waits for it to end by itself (a failed start, help)."""
        self.start(extra_args, env=env, default_args=default_args)
        return self.wait_exit(timeout)

    def kill(self):
        if self.running():
            self.process.kill()
            self.wait_exit()

    # Output.

    def stdout(self, run=-1):
        return self._read(self.runs[run][1])

    def stderr(self, run=-1):
        return self._read(self.runs[run][2])

    @staticmethod
    def _read(path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def wait_for_stdout(self, pattern, timeout=DEFAULT_TIMEOUT):
        return self._wait_for(self.stdout, "standard output", pattern, timeout)

    def wait_for_stderr(self, pattern, timeout=DEFAULT_TIMEOUT):
        return self._wait_for(self.stderr, "standard error", pattern, timeout)

    def _wait_for(self, read, stream, pattern, timeout):
        """Polls the stream until a line matches `pattern` (a regular expression matched
        against whole lines); returns the match. Fails at once if the process ends first."""
        regex = re.compile(pattern)

        def found():
            for line in read().splitlines():
                m = regex.fullmatch(line)
                if m:
                    return m
            if not self.running():
                # One more look: the line may have come just before the end.
                for line in read().splitlines():
                    m = regex.fullmatch(line)
                    if m:
                        return m
                raise TestFailure(f"node{self.index} ended (exit {self.process.poll()}) "
                                  f"before printing a line matching {pattern!r} on {stream}")
            return None

        return wait_until(found, timeout, f"node{self.index} to print {pattern!r} on {stream}")

    def wait_started(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the start lines that every running node prints; returns the node key.
        A listening node has also written its cookie by the time it says where it listens;
        one that doesn't listen is waited on until the cookie is there."""
        self.wait_for_chain_line(timeout)
        key = self.wait_for_stdout(r"node key ((?:[0-9a-f]{8} ){7}[0-9a-f]{8})", timeout).group(1)
        if "--no-listen" in self.runs[-1][0]:
            wait_until(lambda: os.path.exists(self.cookie_path) or not self.running(), timeout,
                       f"node{self.index}'s cookie")
        else:
            self.wait_for_stdout(r"P2P on .*", timeout)
        return key

    def wait_for_chain_line(self, timeout=DEFAULT_TIMEOUT):
        """The chain's start line: returns (height, tip id)."""
        m = self.wait_for_stdout(rf"Quillmar {self.network} node, height (\d+), tip ([0-9a-f]{{64}})", timeout)
        return int(m.group(1)), m.group(2)

    def stop_and_check(self, sig=None, timeout=DEFAULT_TIMEOUT):
        """An orderly stop that must end with exit code 0, the stopped-at line as the last
        line and no cookie left; returns the height it stopped at."""
        code = self.stop(sig, timeout)
        if code != 0:
            raise TestFailure(f"node{self.index} stopped with exit code {code}")
        lines = self.stdout().splitlines()
        m = re.fullmatch(r"stopped at height (\d+)", lines[-1]) if lines else None
        if not m:
            raise TestFailure(f"node{self.index}'s last line is not the stopped-at line: {lines[-1:]}")
        if os.path.exists(self.cookie_path):
            raise TestFailure(f"node{self.index} left its cookie after an orderly stop")
        return int(m.group(1))

    # Files in the data folder.

    @property
    def cookie_path(self):
        return os.path.join(self.datadir, ".cookie")

    def read_cookie(self):
        with open(self.cookie_path, "rb") as f:
            return f.read()

    # RPC, once the node serves it: JSON-RPC over HTTP/1.1 on 127.0.0.1, one request per
    # connection, the cookie's token as a Bearer token, positional params.

    def rpc(self, method, *params, timeout=DEFAULT_TIMEOUT):
        """Calls `method`; returns "result", or raises RpcError with the node's error."""
        body = json.dumps({"method": method, "params": list(params), "id": 1}).encode()
        token = self.read_cookie().decode()
        conn = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=timeout)
        try:
            conn.request("POST", "/", body=body, headers={
                "Authorization": f"Bearer {token}", "Content-Type": "application/json"})
            response = conn.getresponse()
            answer = json.loads(response.read() or b"null")
        finally:
            conn.close()
        if not isinstance(answer, dict):
            raise TestFailure(f"node{self.index}: {method} answered {response.status} {answer!r}")
        if answer.get("error") is not None:
            raise RpcError(method, answer["error"])
        return answer.get("result")

    def wait_for_rpc(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the RPC listener's start line; returns its port."""
        m = self.wait_for_stdout(r"RPC on 127\.0\.0\.1:(\d+) \(token in .*\)", timeout)
        return int(m.group(1))

    def token(self):
        return self.read_cookie().decode()

    def http(self, method="POST", path="/", body=b"", headers=None, port=None, timeout=DEFAULT_TIMEOUT):
        """One HTTP request on a new loopback connection; returns (status, headers, body
        bytes). `headers` is sent as given (no token is added)."""
        conn = http.client.HTTPConnection("127.0.0.1", port or self.rpc_port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            conn.endheaders()
            if body:
                conn.send(body)
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def rpc_raw(self, method, params=None, token=None, basic_user=None, timeout=DEFAULT_TIMEOUT):
        """A JSON-RPC call with the cookie token (or `token`) as Bearer, or as the Basic
        password of `basic_user`; returns (HTTP status, decoded body)."""
        request = {"method": method}
        if params is not None:
            request["params"] = params
        body = json.dumps(request).encode()
        secret = token if token is not None else self.token()
        if basic_user is not None:
            auth = "Basic " + base64.b64encode(f"{basic_user}:{secret}".encode()).decode()
        else:
            auth = "Bearer " + secret
        status, _, data = self.http(body=body, timeout=timeout,
                                    headers={"Authorization": auth, "Content-Length": str(len(body))})
        return status, json.loads(data)

    def describe(self):
        """Every run's command line and output, for the report of a failing test."""
        parts = []
        for i, (args, out_path, err_path, code) in enumerate(self.runs):
            parts.append(f"--- node{self.index} run {i}: exit {code}\n    {' '.join(args)}")
            parts.append(f"--- stdout ({out_path}):\n{self._read(out_path)}")
            parts.append(f"--- stderr ({err_path}):\n{self._read(err_path)}")
        return "\n".join(parts)
