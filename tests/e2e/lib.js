// Shared by the real-browser tests: a home folder of the test's own, the
// bridge tool run in it, and what the host and its launcher leave behind.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');

const HOST_NAME = 'com.ravlo.native_messaging';
const PING_REPLY = '{"ok":true,"app":"Ravlo","bridge":"0.1.10"}';
const EXIT_SKIP = 77;

// The id Chromium gives an extension whose manifest carries this public key.
function extensionIdFromKey(base64Key) {
  const hex = crypto.createHash('sha256').update(Buffer.from(base64Key, 'base64')).digest('hex');
  return [...hex.slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

function skipUnless(binary, installHint) {
  if (!fs.existsSync(binary)) {
    console.log(`SKIP: ${binary} is not installed (${installHint})`);
    process.exit(EXIT_SKIP);
  }
}

// Paths of the built programs, passed by CTest.
function builtPrograms() {
  const [bridge, recordingHost] = process.argv.slice(2);
  if (!bridge || !recordingHost) {
    console.error('usage: node <test> RAVLO_BRIDGE RECORDING_HOST');
    process.exit(2);
  }
  return { bridge, recordingHost };
}

// Ends the run, and with it every browser Playwright or we started, if a
// step hangs: a stuck browser must fail the test, never block the suite.
function watchdog(seconds, onExpiry) {
  const timer = setTimeout(() => {
    console.error(`watchdog: the test did not finish within ${seconds} s`);
    try { onExpiry && onExpiry(); } finally { process.exit(1); }
  }, seconds * 1000);
  timer.unref();
}

class Home {
  constructor(prefix) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    // Where the host keeps presence files: it creates only the last folder.
    fs.mkdirSync(path.join(this.dir, 'Library/Application Support'), { recursive: true });
    this.support = path.join(this.dir, 'Library/Application Support/Ravlo');
    this.launchRecord = path.join(this.dir, 'launch-record');
  }
  path(...parts) { return path.join(this.dir, ...parts); }
  // The environment a browser started in this home passes on to the host.
  env(extra = {}) {
    const env = { ...process.env, HOME: this.dir, RAVLO_LAUNCH_RECORD: this.launchRecord, ...extra };
    delete env.XDG_CONFIG_HOME;
    return env;
  }
  bridge(tool, args) {
    const r = spawnSync(tool, args, { env: this.env(), encoding: 'utf8', timeout: 60000 });
    if (r.error) throw r.error;
    return { status: r.status, out: r.stdout, err: r.stderr };
  }
  presence(family) {
    const name = family ? `companion-presence-${family}.json` : 'companion-presence.json';
    return JSON.parse(fs.readFileSync(path.join(this.support, name), 'utf8'));
  }
  leftovers() {
    return fs.existsSync(this.support) ? fs.readdirSync(this.support).filter((f) => f.includes('.tmp.')) : [];
  }
  remove() { fs.rmSync(this.dir, { recursive: true, force: true }); }
}

// The launcher runs in the background after the host has replied: wait for
// its record, within a bound, then read its argument vector.
async function launchRecord(home, seconds = 20) {
  const deadline = Date.now() + seconds * 1000;
  while (!fs.existsSync(home.launchRecord)) {
    if (Date.now() > deadline) throw new Error(`the launcher left no record within ${seconds} s`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const argv = fs.readFileSync(home.launchRecord, 'latin1').split('\0');
  argv.pop(); // after the last NUL
  fs.rmSync(home.launchRecord);
  return argv;
}

// The message carried by "ravlo://browser?payload=<base64url>".
function decodeLaunchUrl(url) {
  const prefix = 'ravlo://browser?payload=';
  if (!url.startsWith(prefix)) throw new Error(`not an application URL: ${url.slice(0, 80)}`);
  const payload = url.slice(prefix.length);
  if (!/^[A-Za-z0-9_-]*$/.test(payload)) throw new Error('payload is not base64url without padding');
  return JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
}

module.exports = {
  HOST_NAME, PING_REPLY, extensionIdFromKey, skipUnless, builtPrograms, watchdog, Home,
  launchRecord, decodeLaunchUrl,
};
