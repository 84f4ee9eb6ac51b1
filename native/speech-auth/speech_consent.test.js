// Loads the built addon (path in SPEECH_CONSENT_ADDON) and checks its one export.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');

const addon = require(process.env.SPEECH_CONSENT_ADDON);
const defaultModel = '/usr/share/pocketsphinx/model/en-us';

function request() {
  return new Promise((resolve) => {
    addon.requestSpeechRecognitionAuthorization((...args) => resolve(args));
  });
}

async function withModelRoot(root, body) {
  const saved = process.env.MERVANE_SPEECH_MODEL_ROOT;
  if (root === undefined) {
    delete process.env.MERVANE_SPEECH_MODEL_ROOT;
  } else {
    process.env.MERVANE_SPEECH_MODEL_ROOT = root;
  }
  try {
    return await body();
  } finally {
    if (saved === undefined) {
      delete process.env.MERVANE_SPEECH_MODEL_ROOT;
    } else {
      process.env.MERVANE_SPEECH_MODEL_ROOT = saved;
    }
  }
}

test('a missing or non-function callback throws a TypeError', () => {
  for (const args of [[], ['callback'], [42], [{}], [null]]) {
    assert.throws(() => addon.requestSpeechRecognitionAuthorization(...args), (error) => {
      assert.ok(error instanceof TypeError, `${args}: ${error}`);
      assert.strictEqual(error.message, 'Expected callback function');
      return true;
    });
  }
});

test('the call returns at once and the callback gets (null, status) later', async () => {
  let args;
  const answered = new Promise((resolve) => {
    const returned = addon.requestSpeechRecognitionAuthorization((...received) => {
      args = received;
      resolve();
    });
    assert.strictEqual(returned, undefined);
    assert.strictEqual(args, undefined);
  });
  await answered;
  assert.strictEqual(args.length, 2);
  assert.strictEqual(args[0], null);
  assert.ok([2, 3].includes(args[1]), `status ${args[1]}`);
});

test('no installed model gives restricted (2)', async () => {
  const empty = fs.mkdtempSync(`${os.tmpdir()}/speech-consent-`);
  try {
    assert.deepStrictEqual(await withModelRoot(empty, request), [null, 2]);
  } finally {
    fs.rmSync(empty, { recursive: true });
  }
});

test('an installed model gives authorized (3)', async (t) => {
  if (!fs.existsSync(defaultModel)) {
    t.skip(`no recogniser model at ${defaultModel}`);
    return;
  }
  assert.deepStrictEqual(await withModelRoot(undefined, request), [null, 3]);
});

test('several calls each get their own callback once', async () => {
  const count = 8;
  const calls = new Array(count).fill(0);
  await Promise.all(calls.map((_, i) => new Promise((resolve) => {
    addon.requestSpeechRecognitionAuthorization((error, status) => {
      calls[i] += 1;
      assert.strictEqual(error, null);
      assert.strictEqual(typeof status, 'number');
      setImmediate(resolve);
    });
  })));
  // Any second call of a callback would have arrived by now.
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepStrictEqual(calls, new Array(count).fill(1));
});
