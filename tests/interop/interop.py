#!/usr/bin/env python3
"""Independent banking clients read a fresh virtual card of each kind through pcscd, as a user
would: libchipcard's gct-tool (showuser, showkey; the PIN typed on a pseudo-terminal) and, for GD,
hbci4java's RSA card service. What they print is compared with what zevsec reports for the same
card.  interop.py ZEVSIM ZEVSEC PORT JAVA_CLASSES  (run by run-interop.sh, which starts pcscd)"""
import json, os, pty, re, select, subprocess, sys, tempfile, time

zevsim, zevsec, port, classes = sys.argv[1:5]
reader = "Virtual PCD 00 00"
pin = "123456"
jar = "/usr/share/java/hbci4j-core.jar"
contact = dict(bank="Testbank", blz="12030000", user="U1", customer="C1", address="hbci.example.de")
work = tempfile.mkdtemp(prefix="zev-interop.")
failures = []


def check(what, seen, wanted):
    if seen != wanted:
        failures.append(f"{what}: {seen!r}, expected {wanted!r}")


def on_terminal(argv, timeout=20):
    """Runs argv on a pseudo-terminal, answers the PIN prompt, returns (exit code, output)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    out, sent, deadline = b"", False, time.time() + timeout
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if not sent and out.rstrip().endswith(b"Input:"):
            os.write(fd, (pin + "\r").encode())
            sent = True
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace")


def fields(text, block):
    """The "Name : value" lines of the gct-tool block that starts with the line block."""
    lines = text.splitlines()
    try:
        start = lines.index(block)
    except ValueError:
        return {}
    found = {}
    for line in lines[start + 1:]:
        if line.startswith("-----"):
            break
        name, _, value = line.partition(":")
        found[name.strip()] = value.strip()
    return found


def key_block(text, block):
    """The lines of the gct-tool block that starts with the line block."""
    lines = text.splitlines()
    if block not in lines:
        return []
    rest = lines[lines.index(block) + 1:]
    return rest[:next((i for i, l in enumerate(rest) if l.startswith("-----")), len(rest))]


def modulus_bits(text, block):
    found = [re.match(r"Modulus\s*: \((\d+) bits\)", l) for l in key_block(text, block)]
    return next((int(m.group(1)) for m in found if m), None)


def modulus(text, block):
    """The modulus gct-tool prints in a key block: the hex lines between Modulus and Exponent."""
    lines, digits, inside = key_block(text, block), "", False
    for line in lines:
        if line.startswith("Modulus"):
            inside = True
        elif inside and re.fullmatch(r"\s+([0-9A-F]{2} ?)+", line):
            digits += line.replace(" ", "")
        elif inside:
            break
    return digits


def module(*command):
    args = [zevsec, "--json", "--reader", reader, "--pin-stdin", *command]
    done = subprocess.run(args, input=pin + "\n", capture_output=True, text=True, timeout=20)
    if done.returncode != 0:
        failures.append(f"zevsec {' '.join(command)}: {done.stderr.strip()}")
        return {}
    return json.loads(done.stdout)


def run_kind(kind, token):
    image = os.path.join(work, kind + ".json")
    contact_option = ",".join(f"{k}={v}" for k, v in contact.items())
    subprocess.run([zevsim, "new", "--kind", kind, "--contact", contact_option, image], check=True, capture_output=True)
    trace = os.path.join(work, kind + ".trace")
    serve = subprocess.Popen([zevsim, "serve", "--port", port, "--wait", "15", "--trace", trace, image],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)
        outputs = {}
        for command in ("showuser", "showkey"):
            code, out = on_terminal(["gct-tool", command, "-t", token])
            outputs[command] = (code, out)
            print(f"==== {kind}: gct-tool {command} -t {token} (exit {code})")
            print("\n".join(l for l in out.splitlines() if not re.match(r"^\d:\d{4}/", l)))
        contact_seen = module("contact", "show")
        keys_seen = {k["keyID"]: k for k in module("keys", "--modulus").get("keys", [])}
        print(f"==== {kind}: zevsec contact show, keys")
        print(json.dumps(contact_seen), json.dumps(list(keys_seen.values())))

        user = fields(outputs["showuser"][1], "Context 1")
        check(f"{kind} showuser exit", outputs["showuser"][0], 0)
        check(f"{kind} context 1 bank code", user.get("Service"), contact_seen.get("bankCode"))
        check(f"{kind} context 1 user ID", user.get("User Id"), contact_seen.get("userID"))
        check(f"{kind} context 1 address", user.get("Address"), contact_seen.get("communicationsAddress"))
        if kind == "zka":
            check(f"{kind} context 1 customer ID", user.get("Customer Id"), contact_seen.get("customerID"))
        key_list = outputs["showkey"][1]
        if kind == "zka":
            # The card's three keys, named by their description records, each with its modulus;
            # records 2 and 3 describe the module's keys 129 and 134.
            for key in ("Key 00000001", "Key 00000002", "Key 00000003"):
                check(f"{kind} showkey lists {key}", key in key_list, True)
                check(f"{kind} showkey {key} modulus bits", modulus_bits(key_list, key), 1024)
            for key, key_id in (("Key 00000002", 129), ("Key 00000003", 134)):
                check(f"{kind} showkey {key} modulus", modulus(key_list, key),
                      keys_seen.get(key_id, {}).get("modulus", "").upper())
        else:
            # The bank keys of every contact, 768 bits.
            for reference in ("91", "96"):
                check(f"{kind} showkey key {reference} size", fields(key_list, f"Key 000000{reference}").get("Key Size"), "96")

        if kind == "gd":
            java = subprocess.run(["java", "-Dsun.security.smartcardio.library=" + libpcsclite(), "-cp",
                                   f"{jar}:{classes}", "ReadGdCard", reader],
                                  input=pin + "\n", capture_output=True, text=True, timeout=20)
            print(f"==== {kind}: hbci4java (exit {java.returncode})")
            print(java.stdout + java.stderr)
            check(f"{kind} hbci4java exit", java.returncode, 0)
            read = dict(l.split(": ", 1) for l in java.stdout.splitlines() if ": " in l)
            check("hbci4java bank code", read.get("contact 1 bank code"), contact_seen.get("bankCode"))
            check("hbci4java user ID", read.get("contact 1 user ID"), contact_seen.get("userID"))
            check("hbci4java customer ID", read.get("contact 1 customer ID"), contact_seen.get("customerID"))
            check("hbci4java address", read.get("contact 1 address"), contact_seen.get("communicationsAddress"))
            check("hbci4java signature ID", read.get("contact 1 signature ID"), str(module("info").get("signatureID")))
            for label, key_id in (("SIGN", 129), ("ENCIPHER", 134)):
                wanted = f"state 7, number {keys_seen[key_id]['number']}, version {keys_seen[key_id]['version']}"
                check(f"hbci4java key {label}", read.get(f"contact 1 key {label}", "").split(", modulus")[0], wanted)
            for index in range(2, 6):
                check(f"hbci4java reads contact {index}", f"contact {index} signature ID" in read, True)
    finally:
        serve.terminate()
        serve.wait(10)


def libpcsclite():
    for path in ("/usr/lib/x86_64-linux-gnu/libpcsclite.so.1", "/usr/lib/aarch64-linux-gnu/libpcsclite.so.1"):
        if os.path.exists(path):
            return path
    return "libpcsclite.so.1"


os.environ["ZEV_COMPAT_ROOT"] = os.path.join(work, "registry")
os.makedirs(os.environ["ZEV_COMPAT_ROOT"])
subprocess.run([zevsec, "register"], check=True, capture_output=True)
for kind, token in (("zka", "zkacard"), ("gd", "starcoscard"), ("orlanet", "starcoscard")):
    run_kind(kind, token)
if failures:
    print("\n".join(["FAILED:"] + failures))
    sys.exit(1)
print("OK")
