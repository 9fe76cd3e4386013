// Shared by the real-browser tests: a home folder of the test's own, the
// bridge tool run in it, and what the host and its launcher leave behind.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');

const HOST_NAME = 'com.ravlo.native_messaging';
// The version this build gives the host and the tool, as CTest passes it.
const VERSION = process.env.RAVLO_VERSION || '';
if (!/^\d+\.\d+\.\d+$/.test(VERSION)) {
  console.error(`RAVLO_VERSION is ${JSON.stringify(VERSION)}: run through CTest, or set it to the build's version`);
  process.exit(2);
}
const PING_REPLY = `{"ok":true,"app":"Ravlo","bridge":"${VERSION}"}`;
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

// Chromium on the profile folder userDataDir, as a user's runs, with the
// probe extension loaded in the headless mode that runs extensions; its
// service worker is the page that talks to the host. playwright-core's
// chromium is passed in, so that tests without a browser need not load it.
async function launchChromiumProbe(chromium, { executablePath, userDataDir, env, extensionDir, extensionId }) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: false, // the flag below asks for the headless mode that runs extensions
    env,
    timeout: 60000,
    args: [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`,
      '--disable-features=DisableLoadExtensionCommandLineSwitch',
    ],
  });
  const mine = (w) => w.url().startsWith(`chrome-extension://${extensionId}/`);
  const worker = context.serviceWorkers().find(mine) ||
    await context.waitForEvent('serviceworker', { predicate: mine, timeout: 60000 });
  return { context, worker };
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
  HOST_NAME, VERSION, PING_REPLY, extensionIdFromKey, skipUnless, builtPrograms, watchdog, Home,
  launchChromiumProbe,
  launchRecord, decodeLaunchUrl,
};

// A zip archive of the files under dir, stored uncompressed: enough for an
// .xpi, with nothing to install.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function zipFolder(dir) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const name of fs.readdirSync(dir).sort()) {
    const data = fs.readFileSync(path.join(dir, name));
    const nameBuf = Buffer.from(name, 'utf8');
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);            // version needed
    local.writeUInt16LE(0x0800, 6);        // UTF-8 names
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += local.length + nameBuf.length + data.length;
  }
  const centralSize = centrals.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

// Waits, within a bound, until read() returns something.
async function waitFor(what, seconds, read) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = read();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`${what}: nothing within ${seconds} s`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

module.exports.zipFolder = zipFolder;
module.exports.crc32 = crc32;
module.exports.waitFor = waitFor;

// Each failure the doctor names in a browser's words, staged in a home whose
// manifest for this browser is `manifestFile` and was written by `install`.
// stage() breaks it; the check with `check` id must then fail and quote
// exactly what the browser told the extension.
function failureKinds(home, manifestFile, kind) {
  const edit = (change) => {
    const m = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    change(m);
    fs.writeFileSync(manifestFile, JSON.stringify(m, null, 2));
  };
  const script = (name, body) => {
    const file = home.path('hosts', name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `#!/bin/sh\n${body}`, { mode: 0o755 });
    return file;
  };
  const listKey = kind === 'firefox' ? 'allowed_extensions' : 'allowed_origins';
  return [
    { name: 'no manifest', check: 'manifest-present', stage: () => fs.rmSync(manifestFile) },
    { name: 'bad JSON', check: 'manifest-valid-json', stage: () => fs.writeFileSync(manifestFile, '{"name":') },
    { name: 'wrong name', check: 'manifest-name', stage: () => edit((m) => { m.name = 'com.ravlo.other'; }) },
    { name: 'type not stdio', check: 'manifest-type', stage: () => edit((m) => { m.type = 'pipe'; }) },
    { name: 'relative host path', check: 'host-path-absolute',
      stage: () => edit((m) => { m.path = 'ravlo-native-messaging'; }) },
    { name: 'malformed origin', check: 'allowed-entries',
      stage: () => edit((m) => { m[listKey].push(kind === 'firefox' ? 'not an id' : 'chrome-extension://*/'); }) },
    ...(kind === 'firefox' ? [
      // Chromium reads comments in a manifest (its test checks that); Firefox's reader is strict JSON.
      { name: 'a comment in the manifest', check: 'manifest-valid-json',
        stage: () => fs.writeFileSync(manifestFile, `// by hand\n${fs.readFileSync(manifestFile, 'utf8')}`) },
    ] : [
      { name: 'origin without its slash', check: 'allowed-entries',
        stage: () => edit((m) => { m[listKey].push('chrome-extension://abcdefghijklmnopabcdefghijklmnop'); }) },
      { name: 'origin of another scheme', check: 'allowed-entries',
        stage: () => edit((m) => { m[listKey].push('https://abcdefghijklmnopabcdefghijklmnop/'); }) },
    ]),
    { name: 'host missing', check: 'host-executable',
      stage: () => edit((m) => { m.path = home.path('nowhere/ravlo-native-messaging'); }) },
    { name: 'host not executable', check: 'host-executable',
      stage: () => {
        const file = home.path('hosts/not-executable');
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.copyFileSync(JSON.parse(fs.readFileSync(manifestFile, 'utf8')).path, file);
        fs.chmodSync(file, 0o644);
        edit((m) => { m.path = file; });
      } },
    { name: 'id not allowed', check: 'allowed-ids',
      stage: () => edit((m) => {
        m[listKey] = kind === 'firefox' ? ['companion@ravlo.com']
          : ['chrome-extension://kpbmeghcnjdaflioehmpcgkbdnjaflic/', 'chrome-extension://hgmpbocjkaenfidlmhbgpkcoejnadfil/'];
      }) },
    { name: 'host crashes', check: 'host-ping',
      stage: () => edit((m) => { m.path = script('crashes', 'head -c 4 >/dev/null\nkill -SEGV $$\n'); }) },
    { name: 'host writes stray output', check: 'host-ping',
      stage: () => edit((m) => { m.path = script('stray', 'head -c 4 >/dev/null\necho "debug: starting"\nsleep 1\n'); }) },
    // A header of 0xFFFFFFF0, then 1 MiB chunks for as long as anyone reads.
    { name: 'host floods its output', check: 'host-ping',
      stage: () => edit((m) => {
        m.path = script('floods', "head -c 4 >/dev/null\nprintf '\\360\\377\\377\\377'\n" +
          'while head -c 1048576 /dev/zero; do :; done\n');
      }) },
  ];
}

// The browser's words as the doctor quotes them for the failed check `id`.
function doctorQuote(home, tool, args, sectionKey, id) {
  const r = home.bridge(tool, ['doctor', '--json', ...args]);
  const doc = JSON.parse(r.out);
  const section = doc.sections.find((s) => s.key === sectionKey);
  if (!section) throw new Error(`no section ${sectionKey} in ${r.out}`);
  const check = section.checks.find((c) => c.id === id);
  if (!check || check.ok) throw new Error(`check ${id} did not fail: ${JSON.stringify(section.checks)}`);
  return check.problem.says;
}

// Every phrase the doctor says the browser may give for the failed check
// `id`: where the browser's words race, it lists each one seen.
function doctorPhrases(home, tool, args, sectionKey, id) {
  const r = home.bridge(tool, ['doctor', '--json', ...args]);
  const section = JSON.parse(r.out).sections.find((s) => s.key === sectionKey);
  if (!section) throw new Error(`no section ${sectionKey} in ${r.out}`);
  const check = section.checks.find((c) => c.id === id);
  if (!check || check.ok) throw new Error(`check ${id} did not fail: ${JSON.stringify(section.checks)}`);
  return check.problem.may_say || [check.problem.says];
}

module.exports.failureKinds = failureKinds;
module.exports.doctorPhrases = doctorPhrases;
module.exports.doctorQuote = doctorQuote;
