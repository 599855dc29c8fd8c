// A small client for the Calvezur print bridge, for the shop's ordering page,
// as a classic script: include it with a <script> tag and use window.Calvezur.
// No build step is needed to use it. It is made from client/calvezur.js, the
// same client as an ES module, by scripts/make-client: change that file and
// run it, not this one. See docs/api.md for what each answer means.
(function () {
  'use strict';

  // The client's version, the bridge's own (the project's VERSION).
  const version = '1.0.0';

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

  function outcome(kind, answer) {
    const { status, error, resent } = answer;
    const known = meanings[kind][status];
    let result;
    if (kind === 'print' && status === 409 && resent) {
      // The first attempt, sent while the browser asked for permission, got
      // through to the printer although its answer was lost.
      result = { status, meaning: 'already-printed', mayResend: false };
    } else if (known) {
      result = { status, meaning: known[0], mayResend: known[1] };
    } else if (status === 0) {
      // The browser gives no status when the bridge is not running, when the
      // user refused local network access, or when the connection broke.
      result = { status: 0, meaning: 'unreachable', mayResend: false, error };
    } else {
      result = { status, meaning: 'unexpected', mayResend: false };
    }
    return resent ? { ...result, resent: true } : result;
  }

  // Neither browser asks before a page served from this computer reaches
  // 127.0.0.1, whatever permissions.query says. Only the page's name is
  // known here, not the address it resolved to.
  function servedFromLoopback() {
    const host = globalThis.location.hostname.replace(/^\[|\]$/g, '');
    return (
      host === 'localhost' ||
      host.endsWith('.localhost') ||
      host === '::1' ||
      /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host)
    );
  }

  // The browser's own record of the user's answer for this page, or null in
  // a browser that has no such permission. Requests to 127.0.0.1 are gated
  // by 'loopback-network' in both Chrome and Firefox; 'local-network-access'
  // is the name earlier Chrome releases used, and Firefox's query throws for
  // it.
  async function permissionStatus() {
    for (const name of ['loopback-network', 'local-network-access']) {
      try {
        return await globalThis.navigator.permissions.query({ name });
      } catch (error) {
        // not this browser's name for it
      }
    }
    return null;
  }

  // Chromium opens the connection to the bridge before it shows its prompt,
  // and when the user answers after the bridge has closed that idle
  // connection (its 8 s read time-out), fetch fails at the answer although
  // it was Permitir. So a request made while the browser was asking, that
  // fails with no status, is sent once more if the answer is yes. Firefox
  // holds the request until the answer, so there the first attempt failed
  // after it went out; the second carries the same job id, and a ticket the
  // first one printed is refused with 409, never printed twice.
  //
  // The failure comes with the answer, and the permission may change a
  // moment after it: that moment is what is waited for. A failure with no
  // answer (the bridge not running, which both browsers fail at once; the
  // prompt closed with its x, which leaves the state 'prompt') is given
  // back as it is, not held while nobody may be asked.
  const promptAnswerWaitMs = 1000;

  // Resolves with the state once it is no longer 'prompt', or with 'prompt'
  // when it has not changed within the bound.
  function promptAnswer(status) {
    if (status.state !== 'prompt') return Promise.resolve(status.state);
    return new Promise((resolve) => {
      const done = () => {
        if (status.state === 'prompt' && Date.now() < deadline) return;
        clearInterval(poll);
        status.removeEventListener('change', done);
        resolve(status.state);
      };
      const deadline = Date.now() + promptAnswerWaitMs;
      // Polled besides the event, which a browser may not fire for every
      // way the answer is given.
      const poll = setInterval(done, 100);
      status.addEventListener('change', done);
    });
  }

  async function send(path, headers, body) {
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

  async function post(path, headers, body) {
    const status = servedFromLoopback() ? null : await permissionStatus();
    const asking = status !== null && status.state === 'prompt';
    const first = await send(path, headers, body);
    if (first.status !== 0 || !asking) return first;
    if ((await promptAnswer(status)) !== 'granted') return first;
    return { ...(await send(path, headers, body)), resent: true };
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

  // The length of the ESC/POS command at `at` (an ESC, FS, GS or DLE
  // byte), its data included, for the commands an encoder writes; 0 for one
  // not known here. Knowing where each command's data ends is what lets the
  // envelope find the ticket's cuts without taking bytes of an image, a QR
  // code or a barcode for one.
  function commandLength(b, at) {
    const n = (k) => (at + k < b.length ? b[at + k] : -1);
    const word = (k) => n(k) + 256 * n(k + 1);
    const [first, second] = [n(0), n(1)];
    if (first === 0x1b) {
      if ([0x40, 0x32, 0x3c].includes(second)) return 2; // ESC @, ESC 2, ESC <
      if ([0x20, 0x21, 0x2d, 0x33, 0x34, 0x3d, 0x45, 0x47, 0x4a, 0x4d, 0x52, 0x56, 0x61, 0x64, 0x74, 0x7b].includes(second)) {
        return 3;
      }
      if ([0x24, 0x42, 0x5c, 0x63].includes(second)) return 4; // ESC $, ESC B n t, ESC \, ESC c x n
      if (second === 0x70) return 5; // ESC p m t1 t2: the drawer pulse
      if (second === 0x2a) {
        // ESC * m nL nH: a band of a column-mode image.
        const dots = word(3);
        return [0, 1].includes(n(2)) ? 5 + dots : [32, 33].includes(n(2)) ? 5 + 3 * dots : 0;
      }
      return 0;
    }
    if (first === 0x1c) {
      if ([0x2e, 0x26].includes(second)) return 2; // FS ., FS &
      if (second === 0x70) return 4; // FS p n m
      return 0;
    }
    if (first === 0x1d) {
      if ([0x21, 0x42, 0x48, 0x66, 0x68, 0x77, 0x2f].includes(second)) return 3;
      if (second === 0x4c || second === 0x57 || second === 0x50) return 4; // GS L, GS W, GS P
      if (second === 0x56) return [0, 1, 48, 49].includes(n(2)) ? 3 : [65, 66].includes(n(2)) ? 4 : 0;
      if (second === 0x28) return 5 + word(3); // GS ( k, GS ( L ...: pL pH and that many bytes
      if (second === 0x38 && n(2) === 0x4c) return 7 + word(3) + 65536 * word(5); // GS 8 L p1..p4
      if (second === 0x76 && n(2) === 0x30) return 8 + word(4) * word(6); // GS v 0: a raster image
      if (second === 0x6b) {
        // GS k m: a barcode, its data counted (m > 64) or ended by NUL.
        if (n(2) > 64) return 4 + n(3);
        const end = b.indexOf(0, at + 3);
        return end < 0 ? 0 : end - at + 1;
      }
      return 0;
    }
    if (first === 0x10 && second === 0x14) return 5; // DLE DC4 n m t
    return 0;
  }

  // Where the ticket's cuts are, or null when it holds a command not known
  // above, so that its bytes cannot be told apart from its commands.
  function cutsIn(b) {
    const cuts = [];
    for (let at = 0; at < b.length; ) {
      if (![0x1b, 0x1c, 0x1d, 0x10].includes(b[at])) {
        at += 1; // text, LF, CR and the printer's other one-byte commands
        continue;
      }
      const length = commandLength(b, at);
      if (length <= 0 || at + length > b.length) return null;
      if (b[at] === 0x1d && b[at + 1] === 0x56) cuts.push({ at, length });
      at += length;
    }
    return cuts;
  }

  const isLineEnd = (byte) => byte === 0x0a || byte === 0x0d;

  // Turns what an ESC/POS encoder made into a job the bridge takes: ESC @ and
  // ESC B n t first, then the encoder's bytes, then exactly GS V 0. No byte
  // is dropped unless it is proven to be the ticket's own cut: the last cut
  // the walk above finds, followed by nothing but LF and CR. It and those
  // line ends give way to GS V 0. After a command the walk does not know,
  // data cannot be told from commands, so nothing is proven: the ticket is
  // kept whole and GS V 0 follows it, which after a cut of its own cuts
  // nothing more. Every other byte is kept as it is, data that happens to
  // hold 1D 56 included. `options.beeps` and `options.beepLength` are n and
  // t (default 1 and 3: one beep of 150 ms on printers where ESC B is the
  // buzzer); one given as undefined is taken as not given.
  // Throws, before anything is sent: a RangeError when the job would be
  // over 65536 bytes or an option is out of range, and an Error when the walk
  // finds anything but line ends after the ticket's last cut (a drawer pulse
  // goes before the cut).
  function envelope(bytes, options) {
    const beeps = options?.beeps === undefined ? defaultBeep.beeps : options.beeps;
    const beepLength = options?.beepLength === undefined ? defaultBeep.beepLength : options.beepLength;
    for (const [name, value] of [['beeps', beeps], ['beepLength', beepLength]]) {
      if (!Number.isInteger(value) || value < 0 || value > 255) {
        throw new RangeError(`Calvezur.envelope: ${name} must be a whole number from 0 to 255`);
      }
    }
    const body = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let kept = body.length;
    const cuts = cutsIn(body);
    if (cuts !== null && cuts.length > 0) {
      let end = body.length;
      while (end > 0 && isLineEnd(body[end - 1])) end--;
      const last = cuts.at(-1);
      if (last.at + last.length < end) {
        throw new Error(
          'Calvezur.envelope: the ticket goes on after its last cut, and a job must end with ' +
            'the cut, so nothing was sent. Put a drawer pulse before the cut (…pulse().cut()), ' +
            'or leave the cut out: the envelope adds one',
        );
      }
      kept = last.at;
    }
    const size = initialise.length + beep.length + 2 + kept + cut.length;
    if (size > maxJobBytes) {
      throw new RangeError(
        `Calvezur.envelope: the job would be ${size} bytes; the bridge takes at most ${maxJobBytes}`,
      );
    }
    const job = new Uint8Array(size);
    job.set([...initialise, ...beep, beeps, beepLength]);
    job.set(body.subarray(0, kept), 6);
    job.set(cut, size - cut.length);
    return job;
  }

  // Asks the bridge whether `code` is the pairing code in its console window.
  async function checkPairing(typedCode) {
    const code = pairingCode(typedCode);
    if (code === null) return badCode(typedCode);
    return outcome('checkPairing', await post('/estado', { 'X-Calvezur': code }));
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
    return outcome('print', answer);
  }

  // Whether the user has let this page reach the bridge: 'granted',
  // 'prompt' (the browser will ask on the first request), 'denied',
  // 'not-needed' on a page served from this computer (localhost, 127.x.x.x,
  // [::1]), which no browser asks about, or 'unknown' in a browser that has
  // no such permission.
  async function localNetworkPermission() {
    if (servedFromLoopback()) return 'not-needed';
    const status = await permissionStatus();
    return status === null ? 'unknown' : status.state;
  }

  window.Calvezur = { version, endpoint, pairingCode, envelope, checkPairing, print, localNetworkPermission };
})();
