// doctor --json against its published schema, on a healthy home and on a
// broken one: the document validates, and its ok and exit status agree with
// the text report's.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const Ajv = require('ajv');
const lib = require('./lib');

const { bridge, recordingHost } = lib.builtPrograms();
const schema = JSON.parse(fs.readFileSync(
  path.join(__dirname, '../../tools/ravlo-bridge/doctor-report.schema.json'), 'utf8'));
const validate = new Ajv({ allErrors: true, strict: true }).compile(schema);

function doctor(home, args = []) {
  const json = home.bridge(bridge, ['doctor', '--json', ...args]);
  const text = home.bridge(bridge, ['doctor', ...args]);
  assert.equal(json.status, text.status, `${json.out}\n${text.out}`);
  const doc = JSON.parse(json.out);
  assert.ok(validate(doc), JSON.stringify(validate.errors, null, 2));
  return { doc, status: json.status, text: text.out };
}

function home() {
  const h = new lib.Home('ravlo-doctor-schema-');
  fs.mkdirSync(h.path('.config/chromium'), { recursive: true });
  fs.mkdirSync(h.path('.config/google-chrome'), { recursive: true });
  fs.mkdirSync(h.path('.mozilla'), { recursive: true });
  const r = h.bridge(bridge, ['install', '--host', recordingHost]);
  assert.equal(r.status, 0, r.out + r.err);
  return h;
}

test('a healthy machine: valid, ok, exit 0', () => {
  const h = home();
  try {
    const { doc, status } = doctor(h);
    assert.equal(status, 0);
    assert.equal(doc.ok, true);
    assert.deepEqual(doc.problems, []);
    assert.deepEqual(doc.sections.map((s) => s.key), ['chrome', 'chromium', 'firefox', 'presence', 'companion']);
  } finally {
    h.remove();
  }
});

test('a broken machine: valid, not ok, exit 1, one problem shared by the browsers it affects', () => {
  const h = home();
  try {
    // Both Chromium-family browsers point at one host that crashes; Firefox's manifest is gone.
    const crashing = h.path('bin/host');
    fs.mkdirSync(path.dirname(crashing), { recursive: true });
    fs.writeFileSync(crashing, '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    const r = h.bridge(bridge, ['install', '--host', crashing, '--browser', 'chrome', '--browser', 'chromium']);
    assert.equal(r.status, 0, r.out + r.err);
    fs.rmSync(h.path('.mozilla/native-messaging-hosts', `${lib.HOST_NAME}.json`));

    const { doc, status, text } = doctor(h);
    assert.equal(status, 1);
    assert.equal(doc.ok, false);
    const crash = doc.problems.find((p) => p.code === 'host-crashes');
    assert.deepEqual(crash.sections, ['chrome', 'chromium'], JSON.stringify(doc.problems));
    assert.deepEqual(crash.all_says, ['Native host has exited.']);
    assert.ok(doc.problems.some((p) => p.code === 'manifest-missing'), JSON.stringify(doc.problems));
    assert.match(text, new RegExp(`^${doc.problems.length} problems found\\.$`, 'm'), text);
    // Firefox's checks after the missing manifest did not run: none of them is ok.
    const firefox = doc.sections.find((s) => s.key === 'firefox');
    const notRun = firefox.checks.filter((c) => c.state === 'blocked-by-earlier-failure');
    assert.ok(notRun.length > 0 && notRun.every((c) => c.ok === false && c.problem === null), JSON.stringify(firefox));
    assert.doesNotMatch(text.slice(text.indexOf('\nFirefox ')), /\[ok\] +host answers/, text);
  } finally {
    h.remove();
  }
});

test('doctor --host names nothing: valid, not ok, the host named is checked and every manifest names another', () => {
  const h = home();
  try {
    const { doc, status, text } = doctor(h, ['--host', h.path('gone/host')]);
    assert.equal(status, 1);
    assert.doesNotMatch(text, /All checks passed/, text);
    const given = doc.sections.find((s) => s.key === 'host');
    assert.equal(given.checks.find((c) => c.id === 'host-given').problem.code, 'host-missing');
    const names = doc.problems.find((p) => p.code === 'manifest-names-another-host');
    assert.deepEqual(names.sections, ['chrome', 'chromium', 'firefox'], JSON.stringify(doc.problems));
  } finally {
    h.remove();
  }
});

test('files that do not fit: a presence record of other types, a manifest nested 100000 deep; valid, not ok, exit 1', () => {
  const records = [
    ['{"last_seen_unix":1700000000,"extension_id":5}', 'extension_id is a number, not a string'],
    ['{"last_seen_unix":"today","extension_id":"x"}', 'last_seen_unix is a string, not a number'],
    ['{"last_seen_unix":1,"extension_id":"x","message":[1]}', 'message is an array, not an object'],
  ];
  for (const [record, why] of records) {
    const h = home();
    try {
      const support = h.path('Library/Application Support/Ravlo');
      fs.mkdirSync(support, { recursive: true });
      fs.writeFileSync(path.join(support, 'companion-presence.json'), record);
      const manifest = h.path('.config/chromium/NativeMessagingHosts', `${lib.HOST_NAME}.json`);
      const m = fs.readFileSync(manifest, 'utf8');
      fs.writeFileSync(manifest, m.slice(0, m.lastIndexOf('}')) + `, "added": ${'['.repeat(100000)}${']'.repeat(100000)}}`);

      const { doc, status } = doctor(h);
      assert.equal(status, 1);
      const companion = doc.sections.find((s) => s.key === 'companion');
      const check = companion.checks.find((c) => c.id === 'presence-any');
      assert.equal(check.problem.code, 'presence-record-unreadable', JSON.stringify(check));
      assert.ok(check.message.includes(why), check.message);
      const chromium = doc.sections.find((s) => s.key === 'chromium');
      assert.equal(chromium.checks.find((c) => c.id === 'manifest-valid-json').problem.code, 'manifest-not-json');
    } finally {
      h.remove();
    }
  }
});
// repair --json: the doctor's document after repair, with the steps it took and what they mended.
test('repair on a broken machine: valid, the steps taken, the problem mended', () => {
  const h = home();
  try {
    fs.rmSync(h.path('.config/chromium/NativeMessagingHosts', `${lib.HOST_NAME}.json`));
    fs.writeFileSync(h.path('.config/google-chrome/NativeMessagingHosts', `${lib.HOST_NAME}.json`), '{"name":');
    const r = h.bridge(bridge, ['repair', '--json', '--host', recordingHost]);
    const doc = JSON.parse(r.out);
    assert.ok(validate(doc), JSON.stringify(validate.errors, null, 2));
    assert.equal(r.status, 0, r.out + r.err);
    assert.equal(doc.ok, true);
    assert.deepEqual([...doc.mended].sort(), ['manifest-missing', 'manifest-not-json']);
    assert.ok(doc.steps.length > 0 && doc.steps.every((s) => s.ran && s.exit_status === 0 && s.why === null),
      JSON.stringify(doc.steps, null, 2));
  } finally {
    h.remove();
  }
});

// HOME that names no home: one valid document saying so, with its own status.
for (const [name, value] of [['unset', undefined], ['empty', ''], ['relative', 'home']]) {
  test(`HOME ${name}: valid, not ok, exit 78, the home's own problem`, () => {
    const env = { ...process.env, HOME: value };
    if (value === undefined) delete env.HOME;
    const cwd = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'ravlo-doctor-home-'));
    try {
      const r = spawnSync(bridge, ['doctor', '--layout', 'linux', '--json'], { env, cwd, encoding: 'utf8', timeout: 60000 });
      assert.equal(r.status, 78, r.stdout + r.stderr);
      const doc = JSON.parse(r.stdout);
      assert.ok(validate(doc), JSON.stringify(validate.errors, null, 2));
      assert.equal(doc.ok, false);
      assert.deepEqual(doc.problems.map((p) => p.code), ['home-unset']);
      assert.deepEqual(doc.sections.map((s) => s.key), ['home']);
    } finally {
      fs.rmSync(cwd, { recursive: true, force: true });
    }
  });
}
