// A small client for the Calvezur print bridge, for the shop's ordering page.
// Plain browser JavaScript, no build step: include it with a <script> tag and
// use window.Calvezur. See docs/api.md for what each answer means.
(function (global) {
  'use strict';

  // The address literal on purpose: the bridge refuses any other Host, so
  // "localhost" never works.
  const endpoint = 'http://127.0.0.1:17853';

  const jobIdPattern = /^[a-z0-9-]{1,90}$/;
  const maxJobBytes = 65536;

  // Every job starts with ESC @ (initialise) and ESC B n t, and ends with
  // GS V 0 (cut): the bridge refuses anything else.
  const initialise = [0x1b, 0x40];
  const beep = [0x1b, 0x42];
  const cut = [0x1d, 0x56, 0x00];
  // ESC B n t: on printers where it is the buzzer, n beeps of t x 50 ms.
  const defaultBeep = { beeps: 1, beepLength: 3 };

  // status -> [meaning, whether the same job id may be sent again as it is]
  const meanings = {
    checkPairing: {
      204: ['paired', false],
      403: ['not-paired', false],
    },
    print: {
      204: ['printed', false],
      409: ['already-sent', false],
      503: ['printer-unreachable', true],
      // The bridge may have handed part or all of the ticket to the printer:
      // sending it again could print it twice.
      502: ['uncertain', false],
      400: ['malformed', false],
      403: ['not-paired', false],
    },
  };

  function outcome(kind, status, error) {
    const known = meanings[kind][status];
    if (known) {
      return { status, meaning: known[0], mayResend: known[1] };
    }
    if (status === 0) {
      // The browser gives no status when the bridge is not running, when the
      // user refused local network access, or when the connection broke.
      return { status: 0, meaning: 'unreachable', mayResend: false, error };
    }
    return { status, meaning: 'unexpected', mayResend: false };
  }

  async function post(path, headers, body) {
    try {
      const response = await fetch(endpoint + path, {
        method: 'POST',
        mode: 'cors',
        credentials: 'omit',
        cache: 'no-store',
        headers,
        body,
      });
      return { status: response.status };
    } catch (error) {
      return { status: 0, error: String(error && error.message ? error.message : error) };
    }
  }

  // The pairing code as the staff typed it: blanks anywhere are dropped, and
  // what is left must be six digits. It stays text, so a leading zero is
  // kept ("042915", which Number() or <input type="number"> would turn into
  // 42915). Returns null for anything else.
  function pairingCode(typed) {
    if (typeof typed !== 'string') return null;
    const code = typed.replace(/\s+/g, '');
    return /^[0-9]{6}$/.test(code) ? code : null;
  }

  function badCode(typed) {
    const error =
      typeof typed === 'string'
        ? 'the pairing code must be the six digits in the Calvezur window'
        : 'the pairing code must be given as text, so that leading zeros are kept';
    return { status: 403, meaning: 'not-paired', mayResend: false, error };
  }

  // Turns what an ESC/POS encoder made into a job the bridge takes: ESC @ and
  // ESC B n t first, then the encoder's bytes up to its last cut (whatever it
  // put after the cut, such as a line feed, is dropped), then exactly GS V 0.
  // `options.beeps` and `options.beepLength` are n and t (default 1 and 3: one
  // beep of 150 ms on printers where ESC B is the buzzer). Throws a RangeError,
  // before anything is sent, when the job would be over 65536 bytes.
  function envelope(bytes, options = {}) {
    const { beeps, beepLength } = { ...defaultBeep, ...options };
    for (const [name, value] of [['beeps', beeps], ['beepLength', beepLength]]) {
      if (!Number.isInteger(value) || value < 0 || value > 255) {
        throw new RangeError(`Calvezur.envelope: ${name} must be a whole number from 0 to 255`);
      }
    }
    const body = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let end = body.length;
    for (let i = body.length - 2; i >= 0; i--) {
      if (body[i] === 0x1d && body[i + 1] === 0x56) {
        end = i;
        break;
      }
    }
    const size = initialise.length + beep.length + 2 + end + cut.length;
    if (size > maxJobBytes) {
      throw new RangeError(
        `Calvezur.envelope: the job would be ${size} bytes; the bridge takes at most ${maxJobBytes}`,
      );
    }
    const job = new Uint8Array(size);
    job.set([...initialise, ...beep, beeps, beepLength]);
    job.set(body.subarray(0, end), 6);
    job.set(cut, size - cut.length);
    return job;
  }

  // Asks the bridge whether `code` is the pairing code in its console window.
  async function checkPairing(typedCode) {
    const code = pairingCode(typedCode);
    if (code === null) return badCode(typedCode);
    const answer = await post('/estado', { 'X-Calvezur': code });
    return outcome('checkPairing', answer.status, answer.error);
  }

  // Sends one ticket. `bytes` is the raw ESC/POS job (Uint8Array, ArrayBuffer
  // or Blob); `jobId` names the order, and the bridge prints each id at most
  // once per run, so use the same id when sending the same ticket again.
  async function print(typedCode, jobId, bytes) {
    const code = pairingCode(typedCode);
    if (code === null) return badCode(typedCode);
    const size = bytes instanceof Blob ? bytes.size : bytes.byteLength;
    if (!jobIdPattern.test(jobId) || !(size <= maxJobBytes)) {
      // Refused here as the bridge would, without a round trip.
      return { status: 400, meaning: 'malformed', mayResend: false };
    }
    const answer = await post(
      '/imprimir',
      {
        'X-Calvezur': code,
        'X-Job': jobId,
        'Content-Type': 'application/octet-stream',
      },
      bytes,
    );
    return outcome('print', answer.status, answer.error);
  }

  // Whether the user has let this page reach the bridge: 'granted', 'prompt'
  // (the browser will ask on the first request), 'denied', or 'unknown' in a
  // browser that has no such permission. Requests to 127.0.0.1 are gated by
  // 'loopback-network' in both Chrome and Firefox; 'local-network-access' is
  // the name earlier Chrome releases used, and Firefox's query throws for it.
  async function localNetworkPermission() {
    for (const name of ['loopback-network', 'local-network-access']) {
      try {
        const status = await navigator.permissions.query({ name });
        return status.state;
      } catch (error) {
        // not this browser's name for it
      }
    }
    return 'unknown';
  }

  global.Calvezur = { endpoint, pairingCode, envelope, checkPairing, print, localNetworkPermission };
})(window);
