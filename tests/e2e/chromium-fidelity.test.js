// The doctor against the real Chromium, case by case. Each row stages one
// break in a good registration (in the home, or, as root, in scratch system
// folders mounted over /etc/chromium in a private mount namespace); the
// probe extension pings the host through Chromium, and `ravlo-bridge doctor`
// judges the same home as the same plain user. Chromium is the oracle: a row
// passes when the doctor says the host is reached exactly when Chromium
// reached it, and every phrase Chromium gave is among the doctor's phrases.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const lib = require('./lib');

const CHROMIUM = '/usr/bin/chromium';
const ETC = '/etc/chromium';
lib.skipUnless(CHROMIUM, 'apt-get install chromium');
const { bridge, recordingHost } = lib.builtPrograms();

// As root, move into a private mount namespace so that /etc/chromium can be
// staged; when that cannot be done, say why and run the rows that need no
// system folder.
const isRoot = process.getuid() === 0;
if (isRoot && !process.env.RAVLO_E2E_PRIVATE_ETC) {
  const why = !fs.existsSync(ETC) ? `${ETC} does not exist, so there is nothing to mount over`
    : spawnSync('unshare', ['-m', 'true']).status !== 0 ? '`unshare -m` fails here (no mount namespaces)' : '';
  if (!why) {
    const inside = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath, __filename,
      ...process.argv.slice(2)], { stdio: 'inherit', env: { ...process.env, RAVLO_E2E_PRIVATE_ETC: '1' } });
    process.exit(inside.status ?? 1);
  }
  process.env.RAVLO_E2E_PRIVATE_ETC = `0: ${why}`;
}
let systemWhy = !isRoot ? 'not root: only root may mount a folder over /etc/chromium'
  : process.env.RAVLO_E2E_PRIVATE_ETC !== '1' ? process.env.RAVLO_E2E_PRIVATE_ETC.slice(3) : '';

const { chromium } = require('playwright-core');

const extensionDir = path.join(__dirname, 'chromium-extension');
const ID = lib.extensionIdFromKey(
  JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8')).key);
const OTHER_ID = 'kpbmeghcnjdaflioehmpcgkbdnjaflic';
const OURS = `chrome-extension://${ID}/`;
const REACHED = 'reached the host';

// The plain user the browser and the doctor run as: nobody when we are root
// (so that file modes count), else whoever runs the test.
const user = isRoot ? { uid: 65534, gid: 65534 } : { uid: process.getuid(), gid: process.getgid() };

// A message frame as a shell's printf writes it: the length in native
// (little-endian) order as octal escapes, then the text.
function frame(text, length = Buffer.byteLength(text)) {
  const header = Buffer.alloc(4);
  header.writeUInt32LE(length);
  return `printf '${[...header].map((b) => `\\${b.toString(8).padStart(3, '0')}`).join('')}'\n` +
    (text ? `printf '%s' '${text}'\n` : '');
}

// Each row: its class, what it stages (with stagingOf's helpers), and what it needs: `system`
// (the scratch /etc/chromium), `policy` (files for policies/managed: Chromium
// reads them as it starts), `pings` (more where the host starts and fails,
// since Chromium's words may race then).
const rows = [
  // Reading the manifest.
  { cls: 'manifest', name: 'good registration', stage: () => {} },
  { cls: 'manifest', name: 'missing', stage: (c) => fs.rmSync(c.manifest) },
  { cls: 'manifest', name: 'mode 000', stage: (c) => fs.chmodSync(c.manifest, 0o000) },
  { cls: 'manifest', name: 'dangling link', stage: (c) => c.link(c.home.path('nowhere.json')) },
  { cls: 'manifest', name: 'link to a good manifest', stage: (c) => {
    fs.writeFileSync(c.home.path('elsewhere.json'), c.good);
    c.link(c.home.path('elsewhere.json'));
  } },
  { cls: 'manifest', name: 'byte order mark', stage: (c) => c.text(`\ufeff${c.good}`) },
  { cls: 'manifest', name: '// and /* */ comments',
    stage: (c) => c.text(`// by hand\n${c.good.replace('{', '{ /* ours */')}`) },
  { cls: 'manifest', name: 'duplicate name, the good one last',
    stage: (c) => c.swap('{', '{"name": "com.ravlo.other",') },
  { cls: 'manifest', name: 'duplicate name, a wrong one last',
    stage: (c) => c.swap(/\}\s*$/, ', "name": "com.ravlo.other"}') },
  { cls: 'manifest', name: 'not JSON', stage: (c) => c.text('{"name":') },
  { cls: 'manifest', name: 'empty file', stage: (c) => c.text('') },
  { cls: 'manifest', name: 'raw line break inside a string',
    stage: (c) => c.swap(/"description":\s*"[^"]*"/, '"description": "Ravlo\nbridge"') },
  { cls: 'manifest', name: 'raw tab inside a string',
    stage: (c) => c.swap(/"description":\s*"[^"]*"/, '"description": "Ravlo\tbridge"') },
  { cls: 'manifest', name: 'trailing comma', stage: (c) => c.swap(/\s*\}\s*$/, ',\n}') },
  { cls: 'manifest', name: 'no description', stage: (c) => c.edit((m) => { delete m.description; }) },
  { cls: 'manifest', name: 'empty description', stage: (c) => c.edit((m) => { m.description = ''; }) },
  { cls: 'manifest', name: 'description not a string', stage: (c) => c.edit((m) => { m.description = 7; }) },
  { cls: 'manifest', name: 'description a single space', stage: (c) => c.edit((m) => { m.description = ' '; }) },
  { cls: 'manifest', name: 'invalid UTF-8 inside a string', stage: (c) => fs.writeFileSync(c.manifest,
    Buffer.from(c.good.replace(/"description":\s*"/, '$&\u0001'), 'utf8').map((b) => (b === 1 ? 0xff : b))) },
  { cls: 'manifest', name: 'an extra unknown key', stage: (c) => c.edit((m) => { m.added_by_hand = true; }) },
  // Chromium reads manifests of any size measured (200 MiB too): a bound of
  // the doctor's must not turn these into a failure Chromium never gives.
  ...[2, 16].map((mib) => ({ cls: 'manifest', name: `valid ${mib} MiB manifest (long description)`,
    stage: (c) => c.edit((m) => { m.description = 'd'.repeat(mib * 1024 * 1024); }) })),
  // Depth counts the manifest's own object: 199 levels are read, 200 are not.
  ...[199, 200, 201].map((depth) => ({ cls: 'manifest', name: `nesting ${depth} deep inside an extra key`,
    stage: (c) => c.swap('{', `{"extra": ${'['.repeat(depth - 1)}${']'.repeat(depth - 1)},`) })),
  { cls: 'manifest', name: 'not an object', stage: (c) => c.text('["com.ravlo.native_messaging"]') },
  { cls: 'manifest', name: 'wrong name', stage: (c) => c.edit((m) => { m.name = 'com.ravlo.other'; }) },
  { cls: 'manifest', name: 'name with capitals',
    stage: (c) => c.edit((m) => { m.name = 'com.ravlo.Native_messaging'; }) },
  { cls: 'manifest', name: 'type not stdio', stage: (c) => c.edit((m) => { m.type = 'pipe'; }) },
  { cls: 'manifest', name: 'no type', stage: (c) => c.edit((m) => { delete m.type; }) },
  { cls: 'manifest', name: 'no path', stage: (c) => c.edit((m) => { delete m.path; }) },
  { cls: 'manifest', name: 'relative path', stage: (c) => c.edit((m) => { m.path = 'ravlo-native-messaging'; }) },
  { cls: 'manifest', name: 'allowed_origins missing', stage: (c) => c.edit((m) => { delete m.allowed_origins; }) },
  { cls: 'manifest', name: 'allowed_origins not a list', stage: (c) => c.edit((m) => { m.allowed_origins = OURS; }) },
  { cls: 'manifest', name: 'allowed_origins entry not a string',
    stage: (c) => c.edit((m) => { m.allowed_origins.push(7); }) },

  // Which origins let our extension in, entry by entry.
  ...[
    ['ours only', [OURS]],
    ['ours with /*', [`chrome-extension://${ID}/*`]],
    ['ours in upper case', [`chrome-extension://${ID.toUpperCase()}/`]],
    ['ours without its slash', [`chrome-extension://${ID}`]],
    ['chrome-extension://*/*', ['chrome-extension://*/*']],
    ['a non-id beside ours', ['chrome-extension://notanid/', OURS]],
    ['https://ID/', [`https://${ID}/`]],
    ['ours with a path', [`chrome-extension://${ID}/some/path`]],
    ['only another extension', [`chrome-extension://${OTHER_ID}/`]],
    ['<all_urls>', ['<all_urls>']],
    ['ours with a space before it', [` ${OURS}`]],
    ['empty list', []],
    ['a malformed entry beside ours', ['chrome-extension:/broken', OURS]],
  ].map(([name, list]) => ({ cls: 'origins', name, stage: (c) => c.edit((m) => { m.allowed_origins = list; }) })),

  // The order of the checks: Chromium checks the origin before it looks at the host.
  { cls: 'order', name: 'host missing and our origin missing', stage: (c) => c.edit((m) => {
    m.path = c.home.path('nowhere/host');
    m.allowed_origins = [`chrome-extension://${OTHER_ID}/`];
  }) },
  ...[
    ['relative path', (m) => { m.path = 'host'; }],
    ['no path', (m) => { delete m.path; }],
    ['wrong name', (m) => { m.name = 'com.ravlo.other'; }],
    ['type not stdio', (m) => { m.type = 'pipe'; }],
    ['no description', (m) => { delete m.description; }],
    ['host a folder', (m, c) => { fs.mkdirSync(c.home.path('hosts/folder'), { recursive: true }); m.path = c.home.path('hosts/folder'); }],
  ].map(([name, change]) => ({ cls: 'order', name: `${name} and our origin missing`, stage: (c) => c.edit((m) => {
    change(m, c);
    m.allowed_origins = [`chrome-extension://${OTHER_ID}/`];
  }) })),

  // Where Chromium looks: per user, then system-wide.
  ...[
    ['per-user missing', (c) => fs.rmSync(c.manifest)],
    ['per-user mode 000', (c) => fs.chmodSync(c.manifest, 0o000)],
    ['per-user not JSON', (c) => c.text('{"name":')],
    ['per-user dangling link', (c) => c.link(c.home.path('nowhere.json'))],
    ['per-user folder not searchable', (c) => fs.chmodSync(path.dirname(c.manifest), 0o600)],
    ['per-user with another origin only',
      (c) => c.edit((m) => { m.allowed_origins = [`chrome-extension://${OTHER_ID}/`]; })],
    ['per-user folder missing', (c) => fs.rmSync(path.dirname(c.manifest), { recursive: true })],
    ['per-user link to an unreadable manifest', (c) => {
      fs.writeFileSync(c.home.path('elsewhere.json'), c.good, { mode: 0o000 });
      c.link(c.home.path('elsewhere.json'));
    }],
    ['per-user manifest a folder', (c) => { fs.rmSync(c.manifest); fs.mkdirSync(c.manifest); }],
    ['per-user with no description', (c) => c.edit((m) => { delete m.description; })],
    ['per-user host missing', (c) => c.edit((m) => { m.path = c.home.path('nowhere/host'); })],
  ].map(([name, stage]) => ({ cls: 'lookup', name: `${name}, good system-wide`, system: true,
    stage: (c) => { stage(c); c.system(c.good); } })),
  { cls: 'lookup', name: 'per-user missing, system-wide with another origin only', system: true,
    stage: (c) => { fs.rmSync(c.manifest); c.system(c.goodWith({ allowed_origins: [`chrome-extension://${OTHER_ID}/`] })); } },
  { cls: 'lookup', name: 'per-user missing, system-wide mode 000', system: true,
    stage: (c) => { fs.rmSync(c.manifest); c.system(c.good, 0o000); } },

  // Starting the host, and what it says back.
  { cls: 'host', name: 'executable script with no #! line', pings: 3,
    stage: (c) => c.host('no-shebang', `head -c 4 >/dev/null\n${frame(lib.PING_REPLY)}`, { shebang: false }) },
  { cls: 'host', name: 'path names a folder', pings: 4,
    stage: (c) => { fs.mkdirSync(c.home.path('hosts/folder'), { recursive: true });
      c.edit((m) => { m.path = c.home.path('hosts/folder'); }); } },
  { cls: 'host', name: 'host missing', pings: 2, stage: (c) => c.edit((m) => { m.path = c.home.path('nowhere/host'); }) },
  { cls: 'host', name: 'host at mode 644', pings: 4, stage: (c) => {
    fs.mkdirSync(c.home.path('hosts'), { recursive: true });
    fs.copyFileSync(c.recording, c.home.path('hosts/not-executable'));
    fs.chmodSync(c.home.path('hosts/not-executable'), 0o644);
    c.edit((m) => { m.path = c.home.path('hosts/not-executable'); });
  } },
  { cls: 'host', name: 'host exits at once', pings: 4, stage: (c) => c.host('exits', 'exit 0\n') },
  { cls: 'host', name: 'host crashes (SIGSEGV)', pings: 4,
    stage: (c) => c.host('crashes', 'head -c 4 >/dev/null\nkill -SEGV $$\n') },
  { cls: 'host', name: 'host prints stray text', pings: 4,
    stage: (c) => c.host('stray', 'head -c 4 >/dev/null\necho "debug: starting"\nsleep 1\n') },
  { cls: 'host', name: 'reply frame not JSON', pings: 4,
    stage: (c) => c.host('not-json', `head -c 4 >/dev/null\n${frame('hello')}sleep 1\n`) },
  { cls: 'host', name: 'reply cut short, then exit', pings: 4,
    stage: (c) => c.host('cut-short', `head -c 4 >/dev/null\n${frame('{"ok":tr', 40)}`) },
  { cls: 'host', name: 'zero-length frame', pings: 4,
    stage: (c) => c.host('zero', `head -c 4 >/dev/null\n${frame('')}sleep 1\n`) },
  { cls: 'host', name: 'host path with a trailing slash', pings: 3,
    stage: (c) => c.edit((m) => { m.path = `${c.recording}/`; }) },
  { cls: 'host', name: 'host a link to the good host', stage: (c) => {
    fs.mkdirSync(c.home.path('hosts'), { recursive: true });
    fs.symlinkSync(c.recording, c.home.path('hosts/link'));
    c.edit((m) => { m.path = c.home.path('hosts/link'); });
  } },
  { cls: 'host', name: 'host a dangling link', stage: (c) => {
    fs.mkdirSync(c.home.path('hosts'), { recursive: true });
    fs.symlinkSync(c.home.path('nowhere/host'), c.home.path('hosts/dangling'));
    c.edit((m) => { m.path = c.home.path('hosts/dangling'); });
  } },
  // Execute without read: enough for a program, not for a script its interpreter must read.
  { cls: 'host', name: 'host program at mode 111', stage: (c) => {
    fs.mkdirSync(c.home.path('hosts'), { recursive: true });
    fs.copyFileSync(c.recording, c.home.path('hosts/exec-only'));
    fs.chmodSync(c.home.path('hosts/exec-only'), 0o111);
    c.edit((m) => { m.path = c.home.path('hosts/exec-only'); });
  } },
  { cls: 'host', name: 'host script at mode 111', pings: 3, stage: (c) => {
    c.host('script-exec-only', `head -c 4 >/dev/null\n${frame(lib.PING_REPLY)}`);
    fs.chmodSync(c.home.path('hosts/script-exec-only'), 0o111);
  } },
  { cls: 'host', name: "host's folder not searchable", pings: 3, stage: (c) => {
    fs.mkdirSync(c.home.path('hosts'), { recursive: true });
    fs.copyFileSync(c.recording, c.home.path('hosts/ravlo'));
    fs.chmodSync(c.home.path('hosts/ravlo'), 0o755);
    c.edit((m) => { m.path = c.home.path('hosts/ravlo'); });
    fs.chmodSync(c.home.path('hosts'), 0o600);
  } },
  { cls: 'host', name: 'host writes to stderr, then replies', pings: 2,
    stage: (c) => c.host('stderr', `head -c 4 >/dev/null\necho "warming up" >&2\n${frame(lib.PING_REPLY)}`) },
  { cls: 'host', name: 'host replies, then crashes', pings: 4,
    stage: (c) => c.host('replies-crashes', `head -c 4 >/dev/null\n${frame(lib.PING_REPLY)}kill -SEGV $$\n`) },
  { cls: 'host', name: 'host replies, then lingers', pings: 2,
    stage: (c) => c.host('lingers', `head -c 4 >/dev/null\n${frame(lib.PING_REPLY)}sleep 5\n`) },
  // A ping reply padded to a total length: Chromium's limit is on what the host sends.
  ...[
    ['reply of exactly 1 MiB', 1024 * 1024, 2],
    ['reply of 1 MiB and 1 byte', 1024 * 1024 + 1, 3],
  ].map(([name, total, pings]) => ({ cls: 'host', name, pings, stage: (c) => {
    const open = `${lib.PING_REPLY.slice(0, -1)},"pad":"`;
    c.host('big', `head -c 4 >/dev/null\n${frame('', total)}printf '%s' '${open}'\n` +
      `head -c ${total - open.length - 2} /dev/zero | tr '\\0' x\nprintf '"}'\n`);
  } })),

  // Administrators' policies (Chromium reads them as it starts).
  { cls: 'policy', name: 'user-level hosts off, good system-wide', system: true,
    policy: { 'p.json': '{"NativeMessagingUserLevelHosts": false}' }, stage: (c) => c.system(c.good) },
  { cls: 'policy', name: 'user-level hosts off, system-wide forbids our origin', system: true, pings: 3,
    policy: { 'p.json': '{"NativeMessagingUserLevelHosts": false}' },
    stage: (c) => c.system(c.goodWith({ allowed_origins: [`chrome-extension://${OTHER_ID}/`] })) },
  { cls: 'policy', name: 'user-level hosts off, system-wide host missing', system: true, pings: 3,
    policy: { 'p.json': '{"NativeMessagingUserLevelHosts": false}' },
    stage: (c) => c.system(c.goodWith({ path: c.home.path('nowhere/host') })) },
  { cls: 'policy', name: 'user-level hosts off, system-wide host a folder', system: true, pings: 4,
    policy: { 'p.json': '{"NativeMessagingUserLevelHosts": false}' },
    stage: (c) => { fs.mkdirSync(c.home.path('hosts/folder'), { recursive: true });
      c.system(c.goodWith({ path: c.home.path('hosts/folder') })); } },
  { cls: 'policy', name: 'policy file over 1 MiB: blocklist * padded', system: true,
    policy: { 'big.json': JSON.stringify({ NativeMessagingBlocklist: ['*', 'p'.repeat(1536 * 1024)] }) },
    stage: () => {} },
  { cls: 'policy', name: 'user-level hosts off, only a per-user manifest', system: true,
    policy: { 'p.json': '{"NativeMessagingUserLevelHosts": false}' }, stage: () => {} },
  { cls: 'policy', name: 'blocklist names our host', system: true,
    policy: { 'p.json': JSON.stringify({ NativeMessagingBlocklist: [lib.HOST_NAME] }) }, stage: () => {} },
  { cls: 'policy', name: 'blocklist a name pattern com.ravlo.*', system: true,
    policy: { 'p.json': '{"NativeMessagingBlocklist": ["com.ravlo.*"]}' }, stage: () => {} },
  { cls: 'policy', name: 'user-level hosts off written as the string "false"', system: true,
    policy: { 'p.json': '{"NativeMessagingUserLevelHosts": "false"}' }, stage: () => {} },
  // The order of Chromium's checks again: the policy, then the manifest.
  { cls: 'policy', name: 'blocklist *, no manifest anywhere', system: true,
    policy: { 'p.json': '{"NativeMessagingBlocklist": ["*"]}' }, stage: (c) => fs.rmSync(c.manifest) },
  { cls: 'policy', name: 'blocklist *, our origin missing', system: true,
    policy: { 'p.json': '{"NativeMessagingBlocklist": ["*"]}' },
    stage: (c) => c.edit((m) => { m.allowed_origins = [`chrome-extension://${OTHER_ID}/`]; }) },
  { cls: 'policy', name: 'blocklist *, our host allowlisted', system: true,
    policy: { 'p.json': JSON.stringify({ NativeMessagingBlocklist: ['*'], NativeMessagingAllowlist: [lib.HOST_NAME] }) },
    stage: () => {} },
];

// What the run made on this machine (the home, scratch folders, the mount),
// undone at the end, on an error, or when the watchdog fires.
const undo = [];
const undoAll = () => { for (const f of undo.splice(0).reverse()) { try { f(); } catch { /* the rest still runs */ } } };
lib.watchdog(200, undoAll);

// Runs `program args` as the plain user with the home's environment.
function asUser(home, program, args, timeout = 60000) {
  const r = spawnSync(program, args, { env: home.env(), encoding: 'utf8', timeout, ...user, maxBuffer: 1 << 26 });
  if (r.error) throw r.error;
  return r;
}

// The doctor's verdict, read as the fidelity contract says: the first failed
// check that quotes the browser, and every phrase it may give.
function doctorVerdict(home) {
  const r = asUser(home, bridge, ['doctor', '--json', '--browser', 'chromium', '--extension-id', ID]);
  let doc;
  try { doc = JSON.parse(r.stdout); } catch { return { reached: false, phrases: [], note: `no JSON: ${r.stderr}` }; }
  const section = doc.sections.find((s) => s.key === 'chromium');
  if (!section) return { reached: false, phrases: [], note: 'no chromium section' };
  const failed = section.checks.find((c) => c.state === 'failed' && c.problem && c.problem.says != null);
  if (!failed) return { reached: true, phrases: [] };
  return { reached: false, phrases: failed.problem.may_say || [failed.problem.says], check: failed.id };
}

// The scratch /etc/chromium, with what Debian put there, mounted over the
// real one; on failure, the reason the system rows skip.
function mountScratchEtc() {
  const etc = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-e2e-fidelity-etc-'));
  fs.chmodSync(etc, 0o755); // as /etc/chromium is: the plain user must read what is staged there
  for (const f of fs.readdirSync(ETC)) fs.cpSync(path.join(ETC, f), path.join(etc, f), { recursive: true });
  undo.push(() => fs.rmSync(etc, { recursive: true, force: true }));
  const mounted = spawnSync('mount', ['--bind', etc, ETC], { encoding: 'utf8' });
  if (mounted.status !== 0) return `mount --bind over ${ETC} failed: ${mounted.stderr.trim()}`;
  undo.push(() => spawnSync('umount', [ETC]));
  return '';
}

// A home of the plain user's with Chromium's profile folder and a good
// registration made by `install`; its text is what each row starts from.
function registeredHome() {
  const home = new lib.Home('ravlo-e2e-chromium-fidelity-');
  undo.push(() => home.remove());
  fs.chmodSync(home.dir, 0o755);
  const profile = home.path('.config/chromium');
  fs.mkdirSync(profile, { recursive: true });
  const manifest = path.join(profile, 'NativeMessagingHosts', `${lib.HOST_NAME}.json`);
  // The host the registration names lives in the home, so the plain user owns and runs it.
  const recording = home.path('bin/ravlo-native-messaging-recording');
  fs.mkdirSync(path.dirname(recording));
  fs.copyFileSync(recordingHost, recording);
  fs.chmodSync(recording, 0o755);
  const own = () => spawnSync('chown', ['-hR', `${user.uid}:${user.gid}`, home.dir]);
  own();
  const installed = asUser(home, bridge, ['install', '--browser', 'chromium', '--host', recording, '--extension-id', ID]);
  if (installed.status !== 0 || !fs.existsSync(manifest)) throw new Error(`install failed: ${installed.stdout}${installed.stderr}`);
  return { home, profile, manifest, recording, own, good: fs.readFileSync(manifest, 'utf8') };
}

// Chromium on the home's profile, as the plain user: a wrapper drops to that
// user and execs it; the debugging pipe (fds 3 and 4) passes through both execs.
function chromiumOf(home, profile) {
  const wrapper = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-e2e-fidelity-bin-')), 'chromium');
  undo.push(() => fs.rmSync(path.dirname(wrapper), { recursive: true, force: true }));
  fs.writeFileSync(wrapper, isRoot
    ? `#!/bin/sh\nexec setpriv --reuid=${user.uid} --regid=${user.gid} --clear-groups ${CHROMIUM} "$@"\n`
    : `#!/bin/sh\nexec ${CHROMIUM} "$@"\n`, { mode: 0o755 });
  let browser;
  return {
    running: () => Boolean(browser),
    start: async () => {
      browser = await lib.launchChromiumProbe(chromium, {
        executablePath: wrapper, userDataDir: profile, env: home.env(), extensionDir, extensionId: ID,
      });
    },
    stop: async () => { if (browser) await browser.context.close(); browser = undefined; },
    // What Chromium told the probe for one ping: REACHED, or its words.
    ping: async () => {
      let timer;
      const got = await Promise.race([
        browser.worker.evaluate((m) => self.sendToHost(m), { action: 'ping' }),
        new Promise((r) => { timer = setTimeout(() => r({ error: 'no answer within 20 s' }), 20000); }),
      ]);
      clearTimeout(timer);
      // The ping reply's fields; a reply padded with more still counts.
      const want = JSON.parse(lib.PING_REPLY);
      if (got.reply && Object.keys(want).every((k) => got.reply[k] === want[k])) return REACHED;
      return got.error !== undefined ? got.error : `an unexpected reply: ${JSON.stringify(got.reply).slice(0, 80)}`;
    },
  };
}

// What the rows stage with (see the table), and the reset between rows.
function stagingOf({ home, manifest, good, recording }) {
  const systemDir = path.join(ETC, 'native-messaging-hosts');
  const ctx = {
    home, manifest, good, recording,
    goodWith: (fields) => JSON.stringify({ ...JSON.parse(good), ...fields }, null, 2),
    text: (t) => fs.writeFileSync(manifest, t),
    // The good text with one change; a change that misses would stage nothing, and the row would prove nothing.
    swap: (pattern, by) => {
      const t = good.replace(pattern, by);
      if (t === good) throw new Error(`${pattern} is not in the good manifest`);
      fs.writeFileSync(manifest, t);
    },
    edit: (change) => { const m = JSON.parse(good); change(m); fs.writeFileSync(manifest, JSON.stringify(m, null, 2)); },
    link: (target) => { fs.rmSync(manifest); fs.symlinkSync(target, manifest); },
    host: (name, body, { shebang = true } = {}) => {
      const file = home.path('hosts', name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, `${shebang ? '#!/bin/sh\n' : ''}${body}`, { mode: 0o755 });
      ctx.edit((m) => { m.path = file; });
    },
    system: (text, mode = 0o644) => {
      fs.mkdirSync(systemDir, { recursive: true });
      const file = path.join(systemDir, `${lib.HOST_NAME}.json`);
      fs.writeFileSync(file, text);
      fs.chmodSync(file, mode);
    },
  };
  const reset = () => {
    fs.mkdirSync(path.dirname(manifest), { recursive: true, mode: 0o755 });
    fs.chmodSync(path.dirname(manifest), 0o755);
    fs.rmSync(manifest, { force: true, recursive: true });
    fs.writeFileSync(manifest, good);
    // A row may have made the hosts' folder unsearchable: without root, it could not be removed then.
    if (fs.existsSync(home.path('hosts'))) fs.chmodSync(home.path('hosts'), 0o755);
    for (const f of ['elsewhere.json', 'hosts']) fs.rmSync(home.path(f), { recursive: true, force: true });
    if (!systemWhy) fs.rmSync(systemDir, { recursive: true, force: true });
  };
  return { ctx, reset };
}

// Policies are read as Chromium starts: the managed folder holds only these files.
function stagePolicy(files) {
  const managed = path.join(ETC, 'policies/managed');
  fs.rmSync(path.join(ETC, 'policies'), { recursive: true, force: true });
  fs.mkdirSync(managed, { recursive: true });
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(managed, name), text);
}

// The row passes when the doctor reaches the host exactly when Chromium did,
// and every phrase Chromium gave is among the doctor's. Chromium reaching the
// host in one ping and failing in another is a fault of the row itself.
function judged(said, doctor) {
  const phrases = [...said].filter((p) => p !== REACHED);
  if (said.has(REACHED)) return said.size === 1 && doctor.reached;
  return !doctor.reached && phrases.every((p) => doctor.phrases.includes(p));
}

// Prints the table and says whether the run passed.
function report(results, seconds) {
  const line = (r) => r.skipped ? `SKIP  ${r.row.cls} | ${r.row.name}`
    : `${r.ok ? 'PASS' : 'FAIL'}  ${r.row.cls} | ${r.row.name} | Chromium: ${JSON.stringify(r.counts)} | doctor: ` +
      (r.doctor.reached ? REACHED : `${r.doctor.check || ''} ${JSON.stringify(r.doctor.phrases)}${r.doctor.note ? ` (${r.doctor.note})` : ''}`);
  for (const r of results) console.log(line(r));
  const failed = results.filter((r) => !r.skipped && !r.ok);
  const ran = results.filter((r) => !r.skipped).length;
  console.log(`# ${ran} rows measured, ${failed.length} failed, ${results.length - ran} skipped, in ${seconds.toFixed(1)} s`);

  // Sentinels: if Chromium no longer says these, its words changed and the table needs a look.
  const saidOf = (name) => results.find((r) => r.row.name === name && !r.skipped)?.said;
  const sentinels = [
    ['missing', 'Specified native messaging host not found.'],
    ['only another extension', 'Access to the specified native messaging host is forbidden.'],
    ['reply frame not JSON', 'The sender sent an invalid JSON message; message ignored.'],
  ];
  const changed = sentinels.filter(([name, words]) => saidOf(name) && !saidOf(name).includes(words));
  for (const [name, words] of changed) console.log(`# Chromium no longer says ${JSON.stringify(words)} for "${name}"`);
  return failed.length === 0 && changed.length === 0;
}

async function main() {
  if (!systemWhy) systemWhy = mountScratchEtc();
  if (systemWhy) console.log(`# SKIP the rows that stage system folders: ${systemWhy}`);
  const registered = registeredHome();
  const { ctx, reset } = stagingOf(registered);
  const browser = chromiumOf(registered.home, registered.profile);

  // For measuring by hand: only the rows whose names match, pinged as often as asked.
  const pings = Number(process.env.RAVLO_FIDELITY_PINGS) || 0;
  const only = process.env.RAVLO_FIDELITY_ONLY ? new RegExp(process.env.RAVLO_FIDELITY_ONLY) : null;
  const results = [];
  let policyStaged = '';
  const began = Date.now();
  try {
    // Rows share one browser while the policies they need are the same.
    const ordered = [...rows.filter((r) => !r.policy), ...rows.filter((r) => r.policy)];
    for (const row of ordered) {
      if (only && !only.test(row.name)) continue;
      if ((row.system || row.policy) && systemWhy) {
        results.push({ row, skipped: true });
        continue;
      }
      const wantPolicy = JSON.stringify(row.policy || {});
      if (!browser.running() || wantPolicy !== policyStaged) {
        await browser.stop();
        if (!systemWhy) stagePolicy(row.policy || {});
        policyStaged = wantPolicy;
        await browser.start();
      }
      reset();
      row.stage(ctx);
      registered.own();
      // What Chromium said, and how often: a race shows as more than one phrase.
      const counts = {};
      for (let i = 0; i < (pings || row.pings || 2); i++) {
        const words = await browser.ping();
        counts[words] = (counts[words] || 0) + 1;
      }
      const said = new Set(Object.keys(counts));
      const doctor = doctorVerdict(registered.home);
      results.push({ row, said: [...said], counts, doctor, ok: judged(said, doctor) });
    }
  } finally {
    await browser.stop();
    // Give back the modes a row took away, so that the home can be removed without root.
    try { reset(); } catch { /* as root it is removed all the same */ }
    undoAll();
  }
  process.exit(report(results, (Date.now() - began) / 1000) ? 0 : 1);
}

main().catch((e) => { console.error(e); undoAll(); process.exit(1); });
