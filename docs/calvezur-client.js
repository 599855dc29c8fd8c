// A small client for the Calvezur print bridge, for the shop's ordering page,
// as a classic script: include it with a <script> tag and use window.Calvezur.
// No build step is needed to use it. It is made from client/calvezur.js, the
// same client as an ES module, by scripts/make-client.mjs: change that file and
// run it, not this one. See docs/api.md for what each answer means.
(function () {
  'use strict';

  // The client's version, the bridge's own (the project's VERSION).
  const version = '1.0.0';

  // The address literal on purpose: the bridge refuses any other Host, so
  // "localhost" never works.
  const endpoint = 'http://127.0.0.1:17853';

  const maxJobBytes = 65536;

  // Every job starts with ESC @ (initialise) and ESC B n t, and ends with
  // GS V 0 (cut): the bridge refuses anything else.
  const initialise = [0x1b, 0x40];
  const beep = [0x1b, 0x42];
  const cut = [0x1d, 0x56, 0x00];
  const jobPrefix = [...initialise, ...beep];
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
    } else if (kind === 'print' && status === 400) {
      // The job id, the job's type, size and both ends were checked here
      // before it went: the bridge refused something the client cannot see.
      result = malformed("the bridge refused the request, although its job id, size and ends pass the client's checks");
    } else if (known) {
      result = { status, meaning: known[0], mayResend: known[1] };
    } else if (status === 0) {
      // The browser gives no status when the bridge is not running, when the
      // user refused local network access, or when the connection broke.
      result = unreachable(error);
    } else {
      result = { status, meaning: 'unexpected', mayResend: false };
    }
    return resent ? { ...result, resent: true } : result;
  }

  const unreachable = (error) => ({ status: 0, meaning: 'unreachable', mayResend: false, error });
  // `error` names the rule the job broke, for the site's developer.
  const malformed = (error) => ({ status: 400, meaning: 'malformed', mayResend: false, error });
  const messageOf = (error) => String(error && error.message ? error.message : error);

  // checkPairing and print resolve whatever happens. A fault nobody foresaw
  // is given as no answer read, which is all the page then knows: what it
  // does after `unreachable` (ask /estado, send the same id again) is safe
  // even if the ticket went out before the fault.
  async function neverRejects(work) {
    try {
      return await work();
    } catch (error) {
      return unreachable(`Calvezur: ${messageOf(error)}`);
    }
  }

  // Outside a page, as under a site's server-side rendering, there is no
  // browser to reach the bridge from, and nothing is sent.
  function inPage() {
    return typeof globalThis.fetch === 'function' && typeof globalThis.location?.hostname === 'string';
  }
  const notInPage = () => unreachable('Calvezur: not in a browser page (no fetch or location), so nothing was sent');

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

  async function send(path, headers, body, signal) {
    try {
      const response = await fetch(endpoint + path, {
        method: 'POST',
        mode: 'cors',
        credentials: 'omit',
        cache: 'no-store',
        headers,
        body,
        ...(signal ? { signal } : {}),
      });
      return { status: response.status };
    } catch (error) {
      return { status: 0, error: messageOf(error) };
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
    if (first === 0x10 && second === 0x14) {
      // DLE DC4 fn: a real-time command, as long as its function makes it:
      // 1 m t (the drawer pulse) and 2 a b (power off) 5 bytes, 7 m (send a
      // status) 4, 8 d1..d7 (clear the buffers) 10.
      return { 1: 5, 2: 5, 7: 4, 8: 10 }[n(2)] ?? 0;
    }
    return 0;
  }

  // Whether the command at `at` puts anything on paper or moves the drawer:
  // an image, a barcode, a QR code or any other GS ( or GS 8 L function, a
  // stored image, or a pulse. The other commands the walk knows only set how
  // what follows looks, feed or cut.
  function commandMarks(b, at) {
    const [first, second] = [b[at], b[at + 1]];
    if (first === 0x1b) return second === 0x2a || second === 0x70; // ESC *, ESC p
    if (first === 0x1c) return second === 0x70; // FS p
    if (first === 0x1d) return [0x28, 0x38, 0x76, 0x6b].includes(second); // GS (, GS 8 L, GS v 0, GS k
    return b[at + 2] === 1; // DLE DC4 1: the drawer pulse
  }

  // Where the ticket's cuts are, and whether anything in it would come out
  // (a byte of text, or a command of commandMarks), or null when it holds a
  // command not known above, so that its bytes cannot be told apart from its
  // commands.
  function walk(b) {
    const cuts = [];
    let marks = false;
    for (let at = 0; at < b.length; ) {
      if (![0x1b, 0x1c, 0x1d, 0x10].includes(b[at])) {
        // Text, LF, CR and the printer's other one-byte commands: a blank
        // and the control bytes below it leave the paper white.
        if (b[at] > 0x20) marks = true;
        at += 1;
        continue;
      }
      const length = commandLength(b, at);
      if (length <= 0 || at + length > b.length) return null;
      if (b[at] === 0x1d && b[at + 1] === 0x56) cuts.push({ at, length, feeds: b[at + 2] === 65 || b[at + 2] === 66 });
      else if (commandMarks(b, at)) marks = true;
      at += length;
    }
    return { cuts, marks };
  }

  const isLineEnd = (byte) => byte === 0x0a || byte === 0x0d;

  // Byte arrays and buffers are known by what they are, not by their
  // prototype or tag: one from a frame's own window passes, and an object that
  // only claims the name does not.
  const typedArrayName = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), Symbol.toStringTag).get;
  const arrayBufferLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  const isUint8Array = (value) => typedArrayName.call(value) === 'Uint8Array';
  function isArrayBuffer(value) {
    try {
      arrayBufferLength.call(value);
      return true;
    } catch {
      return false; // a SharedArrayBuffer too, or no buffer at all
    }
  }
  const tagOf = (value) => Object.prototype.toString.call(value);
  const isBlob = (value) => ['[object Blob]', '[object File]'].includes(tagOf(value));

  // What a wrong argument is, in a few words, for the error that refuses it.
  function whatIs(value) {
    if (value === null || value === undefined) return String(value);
    if (typeof value === 'string') {
      return value === '' ? 'an empty string' : `a string of ${value.length} character${value.length === 1 ? '' : 's'}`;
    }
    if (typeof value !== 'object' && typeof value !== 'function') return `the ${typeof value} ${String(value)}`;
    const typedArray = typedArrayName.call(value);
    if (typedArray) return `a ${typedArray}`;
    if (typeof value === 'function') return 'a function';
    let tag = 'object';
    try {
      tag = tagOf(value).slice(8, -1);
    } catch {
      // a getter of its own that throws: it stays an object
    }
    if (tag === 'Object') return 'an object';
    return `${/^[AEIOU]/.test(tag) ? 'an' : 'a'} ${tag}`;
  }

  // What the site most likely meant, for the usual wrong arguments.
  function hintFor(value) {
    const hasMethod = (name) => {
      try {
        return typeof value[name] === 'function';
      } catch {
        return false;
      }
    };
    if (typeof value === 'string') return ': text is not a ticket; an ESC/POS encoder makes the bytes';
    if (value === null || typeof value !== 'object') return '';
    if (hasMethod('encode')) return ' with an encode() method: did you forget .encode()?';
    if (hasMethod('then')) return ': did you forget await?';
    if (isBlob(value)) return ': read its bytes first, new Uint8Array(await blob.arrayBuffer())';
    if (ArrayBuffer.isView(value)) return ': give its bytes as new Uint8Array(view.buffer, view.byteOffset, view.byteLength)';
    return '';
  }

  // The ticket's bytes, a copy of its own, from what envelope takes: a
  // Uint8Array (a Node.js Buffer is one), an ArrayBuffer, or a plain array of
  // byte values, each checked (bytes written by hand, or carried through JSON
  // or postMessage, come as one). Any other view is refused, not read: a
  // Uint16Array's or a DataView's bytes depend on how the site meant them,
  // and a Uint8ClampedArray is a canvas's pixels.
  function ticketBytes(value) {
    if (isUint8Array(value)) return new Uint8Array(value);
    if (isArrayBuffer(value)) return arrayBufferLength.call(value) === 0 ? new Uint8Array(0) : new Uint8Array(new Uint8Array(value));
    if (Array.isArray(value)) {
      // A job is at most 65536 bytes; only line ends after the ticket's cut
      // are dropped, so an array much longer cannot fit, and is not copied.
      if (value.length > 2 * maxJobBytes) {
        throw new RangeError(`Calvezur.envelope: the ticket is ${value.length} bytes; the bridge takes at most ${maxJobBytes}`);
      }
      const bytes = new Uint8Array(value.length);
      for (let i = 0; i < value.length; i++) {
        const byte = value[i];
        if (!Number.isInteger(byte) || byte < 0 || byte > 255) {
          throw new TypeError(
            `Calvezur.envelope: the ticket's array holds ${whatIs(byte)} at ${i}, and a byte is a whole number from 0 to 255`,
          );
        }
        bytes[i] = byte;
      }
      return bytes;
    }
    throw new TypeError(
      `Calvezur.envelope: the ticket must be its bytes (a Uint8Array, an ArrayBuffer or an array of byte values), ` +
        `not ${whatIs(value)}${hintFor(value)}`,
    );
  }

  // Turns what an ESC/POS encoder made into a job the bridge takes: ESC @ and
  // ESC B n t first, then the encoder's bytes, then exactly GS V 0. No byte
  // is dropped unless it is proven to be the ticket's own cut: the last cut
  // the walk above finds, followed by nothing but LF and CR. It and those
  // line ends give way to GS V 0; a feed-and-cut (GS V 65 n, GS V 66 n) is
  // kept, since its feed brings the last lines past the knife, and only the
  // line ends after it give way: GS V 0 then cuts nothing more, the paper not
  // having moved. After a command the walk does not know, data cannot be
  // told from commands, so nothing is proven: the ticket is kept whole and
  // GS V 0 follows it, which after a cut of its own cuts nothing more. Every
  // other byte is kept as it is, data that happens to hold 1D 56 included.
  // `options.beeps` and `options.beepLength` are n and t (default 1 and 3:
  // one beep of 150 ms on printers where ESC B is the buzzer); one given as
  // undefined is taken as not given.
  // Throws, before anything is sent: a TypeError for anything but the
  // ticket's bytes (ticketBytes), naming what it got; a RangeError when the
  // job would be over 65536 bytes or an option is out of range; and an Error
  // for an empty ticket, for one where the walk finds nothing that would come
  // out (the printer would cut blank paper), and for one that goes on after
  // its last cut with anything but line ends (a drawer pulse goes before the
  // cut).
  function envelope(bytes, options) {
    const beeps = options?.beeps === undefined ? defaultBeep.beeps : options.beeps;
    const beepLength = options?.beepLength === undefined ? defaultBeep.beepLength : options.beepLength;
    for (const [name, value] of [['beeps', beeps], ['beepLength', beepLength]]) {
      if (!Number.isInteger(value) || value < 0 || value > 255) {
        throw new RangeError(`Calvezur.envelope: ${name} must be a whole number from 0 to 255`);
      }
    }
    const body = ticketBytes(bytes);
    if (body.length === 0) {
      throw new Error('Calvezur.envelope: the ticket is empty, and the printer would cut blank paper');
    }
    let kept = body.length;
    const walked = walk(body);
    if (walked !== null && !walked.marks) {
      throw new Error(
        'Calvezur.envelope: the ticket has nothing to print (no text, image, barcode, QR code or drawer pulse), ' +
          'and the printer would cut blank paper',
      );
    }
    if (walked !== null && walked.cuts.length > 0) {
      let end = body.length;
      while (end > 0 && isLineEnd(body[end - 1])) end--;
      const last = walked.cuts.at(-1);
      if (last.at + last.length < end) {
        throw new Error(
          'Calvezur.envelope: the ticket goes on after its last cut, and a job must end with ' +
            'the cut, so nothing was sent. Put a drawer pulse before the cut (…pulse().cut()), ' +
            'or leave the cut out: the envelope adds one',
        );
      }
      kept = last.feeds ? last.at + last.length : last.at;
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

  // SHA-256 (FIPS 180-4) of `message`, padded, as its eight 32-bit words.
  // jobIdFor needs a hash that is the same in every browser and is there at
  // once: crypto.subtle answers only later, and only in a secure context.
  const sha256Rounds = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);
  const rotate = (x, n) => (x >>> n) | (x << (32 - n));

  // The text's UTF-16 code units, low byte first, padded as SHA-256 pads its
  // message. Code units, not UTF-8: every string has its own, even one with
  // a lone surrogate, which UTF-8 would turn into U+FFFD.
  function paddedCodeUnits(text) {
    const length = 2 * text.length;
    const message = new Uint8Array(Math.ceil((length + 9) / 64) * 64);
    for (let i = 0; i < text.length; i++) {
      const unit = text.charCodeAt(i);
      message[2 * i] = unit & 0xff;
      message[2 * i + 1] = unit >>> 8;
    }
    message[length] = 0x80;
    const view = new DataView(message.buffer);
    view.setUint32(message.length - 8, Math.floor(length / 0x20000000));
    view.setUint32(message.length - 4, (length * 8) >>> 0);
    return message;
  }

  function sha256(message) {
    const view = new DataView(message.buffer, message.byteOffset, message.byteLength);
    // Signed words throughout keep the arithmetic in 32-bit integers.
    const hash = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    const w = new Int32Array(64);
    for (let block = 0; block < message.length; block += 64) {
      for (let i = 0; i < 16; i++) w[i] = view.getInt32(block + 4 * i);
      for (let i = 16; i < 64; i++) {
        const s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >>> 3);
        const s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >>> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
      }
      let [a, b, c, d, e, f, g, h] = hash;
      for (let i = 0; i < 64; i++) {
        const t1 = (h + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + sha256Rounds[i] + w[i]) | 0;
        const t2 = ((rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        h = g;
        g = f;
        f = e;
        e = (d + t1) | 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) | 0;
      }
      hash[0] += a;
      hash[1] += b;
      hash[2] += c;
      hash[3] += d;
      hash[4] += e;
      hash[5] += f;
      hash[6] += g;
      hash[7] += h;
    }
    return hash;
  }

  const jobIdLength = 90;
  // 64 bits of the hash, as 16 hex digits.
  const jobIdHashDigits = 16;

  // The job id for an order reference as the site has it: a number or any
  // text. The same reference always gives the same id, so a ticket sent
  // again is refused as already sent, never printed twice. The id is the
  // whole reference made readable (lower case, accents dropped, each run of
  // anything but a-z and 0-9 made one hyphen, hyphens at the start dropped,
  // then its first 73 characters without the hyphens they end in), a hyphen
  // and 16 hex digits: the first 64 bits of the SHA-256 of the reference's
  // UTF-16 code units, low byte first; only the digits when nothing readable
  // is left. docs/api.md gives the same recipe for a server. Two different
  // references give the same id only if those 64 bits are the same: among n
  // references, with a probability under n² / 2^65 (under 3 in 10^10 for
  // 100 000 orders in one run of the bridge). A number is taken as its text
  // (String(n)), so 17 and '17' are the same order. Throws a TypeError for
  // anything but text, a finite number or a bigint, and for text that is
  // empty or only white space (what String.prototype.trim removes): that is
  // a missing reference, and every order without one would share its id.
  function jobIdFor(orderRef) {
    const isNumber = (typeof orderRef === 'number' && Number.isFinite(orderRef)) || typeof orderRef === 'bigint';
    if (typeof orderRef !== 'string' && !isNumber) {
      throw new TypeError('Calvezur.jobIdFor: the order reference must be text or a number');
    }
    const text = String(orderRef);
    if (text.trim() === '') {
      throw new TypeError(
        'Calvezur.jobIdFor: the order reference is empty or only white space: a missing reference, which every ' +
          'order without one would share',
      );
    }
    const hash = sha256(paddedCodeUnits(text));
    const digits = [hash[0], hash[1]].map((word) => (word >>> 0).toString(16).padStart(8, '0')).join('');
    const readable = text
      .toLowerCase()
      .normalize('NFD')
      .replace(/\p{M}/gu, '')
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+/, '')
      .slice(0, jobIdLength - 1 - jobIdHashDigits)
      .replace(/-+$/, '');
    return readable === '' ? digits : `${readable}-${digits}`;
  }

  // Asks the bridge whether `code` is the pairing code in its console window.
  function checkPairing(typedCode) {
    return neverRejects(async () => {
      const code = pairingCode(typedCode);
      if (code === null) return badCode(typedCode);
      if (!inPage()) return notInPage();
      return outcome('checkPairing', await post('/estado', { 'X-Calvezur': code }));
    });
  }

  const withUse = (problem) => `${problem}: Calvezur.jobIdFor(orderRef) makes a valid id from any order reference`;

  // What is wrong with a job id, in words, or null: the bridge's rule.
  function jobIdProblem(jobId) {
    if (typeof jobId !== 'string') return withUse(`the job id must be text, not ${jobId === null ? 'null' : typeof jobId}`);
    if (jobId === '') return withUse('the job id is empty');
    if (jobId.length > jobIdLength) {
      return withUse(`the job id is ${jobId.length} characters long, and the bridge takes at most ${jobIdLength}`);
    }
    const bad = /[^a-z0-9-]/.exec(jobId);
    if (bad) {
      return withUse(`the job id holds ${JSON.stringify(bad[0])} at ${bad.index}, and only a-z, 0-9 and - are allowed`);
    }
    return null;
  }

  const startsWith = (bytes, start) => start.every((byte, i) => bytes[i] === byte);

  // The job's bytes, a copy of its own, so that what was checked is what is
  // sent, or what is wrong with it in words: the bridge's rules for its type,
  // size, start and end, and envelope's own, that it puts something on paper.
  async function jobBytes(job) {
    const blob = isBlob(job);
    if (!blob && !isUint8Array(job) && !isArrayBuffer(job)) {
      return {
        problem: `the job must be a Uint8Array, an ArrayBuffer or a Blob, such as what Calvezur.envelope returns, not ${whatIs(job)}`,
      };
    }
    const size = blob ? job.size : isUint8Array(job) ? job.byteLength : arrayBufferLength.call(job);
    if (size > maxJobBytes) return { problem: `the job is ${size} bytes, and the bridge takes at most ${maxJobBytes}` };
    const bytes = blob ? new Uint8Array(await job.arrayBuffer()) : size === 0 ? new Uint8Array(0) : new Uint8Array(new Uint8Array(job));
    const envelopeIt = 'Calvezur.envelope(encoderBytes) makes the job';
    if (size < jobPrefix.length + cut.length || !startsWith(bytes, jobPrefix)) {
      return { problem: `the job must start with 1B 40 1B 42 (ESC @, ESC B): ${envelopeIt}` };
    }
    if (!startsWith(bytes.subarray(size - cut.length), cut)) {
      return { problem: `the job must end with 1D 56 00 (GS V 0, the cut): ${envelopeIt}` };
    }
    // Between ESC B n t and the cut: the ticket, which envelope refuses when
    // it is empty or puts nothing on paper.
    const walked = size <= 9 ? { marks: false } : walk(bytes.subarray(6, size - cut.length));
    if (walked !== null && !walked.marks) {
      return {
        problem:
          'the job has nothing to print between its start and its cut (no text, image, barcode, QR code or drawer ' +
          `pulse), and the printer would cut blank paper: ${envelopeIt} from the encoder's bytes`,
      };
    }
    return { bytes };
  }

  // The spacing docs/api.md gives for automatic resends after 503: at least
  // 5 s apart and growing, and only a few. Each 503 costs the shop up to 4 s
  // of the bridge's wait and a line in its console window.
  const printerRetryDelaysMs = [5000, 10000, 20000];

  function printOptionsProblem(options) {
    if (options === undefined || options === null) return null;
    if (typeof options !== 'object') return 'the options of print must be an object';
    const { retries, onRetry, recover } = options;
    if (retries !== undefined && !(Number.isInteger(retries) && retries >= 0 && retries <= printerRetryDelaysMs.length)) {
      return `retries must be a whole number from 0 to ${printerRetryDelaysMs.length}`;
    }
    if (onRetry !== undefined && typeof onRetry !== 'function') return 'onRetry must be a function';
    if (recover !== undefined && typeof recover !== 'boolean') return 'recover must be true or false';
    return null;
  }

  // A fault in the page's own callback is the page's: it shows in the
  // console, as an uncaught one would, and stops nothing here.
  function reportFault(error) {
    if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
    else globalThis.console?.error(error);
  }

  // The recovery after a print request that got no answer: /estado is asked
  // whether this is still the bridge's same run, up to 5 times, at once and
  // then 1, 2, 3 and 4 s after the try before (10 s of waiting, at most about
  // 20 s in all), each try given 2 s to answer, which a bridge that runs
  // takes a few milliseconds for: the gate answers /estado without waiting
  // for the printer. The bridge that dropped a connection, or that the
  // browser could not reach for a moment, answers within that.
  const recoveryDelaysMs = [0, 1000, 2000, 3000, 4000];
  const statusProbeTimeoutMs = 2000;

  async function probeStatus(code) {
    const controller = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = controller && setTimeout(() => controller.abort(), statusProbeTimeoutMs);
    try {
      return await send('/estado', { 'X-Calvezur': code }, undefined, controller?.signal);
    } finally {
      clearTimeout(timer);
    }
  }

  // 204 from /estado: the same run, which still knows every id it has sent,
  // so the same id is sent once more, and 409 says the first request printed
  // (already-printed), 204 that this one has. 403: the bridge has restarted,
  // with a new code and no record of the ids it sent, so nothing is sent:
  // whether the ticket came out before the restart only the paper says.
  // Resolves with `failed`, marked, when no answer comes within the bound.
  async function recoverPrint(code, headers, job, failed) {
    const status = servedFromLoopback() ? null : await permissionStatus();
    // A page the user has blocked reaches nothing, so nothing is waited for.
    if (status?.state !== 'denied') {
      for (const delayMs of recoveryDelaysMs) {
        if (delayMs > 0) await new Promise((resolve) => setTimeout(resolve, delayMs));
        const probed = await probeStatus(code);
        if (probed.status === 204) {
          const again = outcome('print', { ...(await post('/imprimir', headers, job)), resent: true });
          return { ...again, recovery: 'resent' };
        }
        if (probed.status === 403) return { status: 403, meaning: 'not-paired', mayResend: false, recovery: 'restarted' };
        // Anything else answering on the bridge's port is not the bridge.
        if (probed.status !== 0) break;
      }
    }
    return { ...failed, recovery: 'gave-up' };
  }

  // Sends one ticket. `bytes` is the raw ESC/POS job (Uint8Array, ArrayBuffer
  // or Blob); `jobId` names the order (jobIdFor makes one), and the bridge
  // prints each id at most once per run, so use the same id when sending the
  // same ticket again. With `options.retries` (0 to 3, default 0), a 503,
  // where the printer took no connection and the id is not spent, is sent
  // again after 5, 10 and 20 s; a failed fetch, which may come after the
  // ticket printed, is never simply sent again. With `options.recover`, after
  // a failed fetch the client asks the bridge which run it is
  // (recoverPrint), and sends the same id once more only to the same run.
  // `options.onRetry({ retry, delayMs })` is called as each wait begins.
  function print(typedCode, jobId, bytes, options) {
    return neverRejects(async () => {
      const code = pairingCode(typedCode);
      if (code === null) return badCode(typedCode);
      const problem = jobIdProblem(jobId) ?? printOptionsProblem(options);
      if (problem !== null) return malformed(problem);
      const job = await jobBytes(bytes);
      if (job.problem !== undefined) return malformed(job.problem);
      if (!inPage()) return notInPage();
      const retries = options?.retries ?? 0;
      const onRetry = options?.onRetry;
      let recover = options?.recover === true;
      const headers = { 'X-Calvezur': code, 'X-Job': jobId, 'Content-Type': 'application/octet-stream' };
      for (let retried = 0; ; retried++) {
        let answer = outcome('print', await post('/imprimir', headers, job.bytes));
        if (answer.status === 0 && recover) {
          recover = false; // once per print
          answer = await recoverPrint(code, headers, job.bytes, answer);
        }
        if (answer.meaning !== 'printer-unreachable' || retried === retries) {
          return retried === 0 ? answer : { ...answer, retried };
        }
        const delayMs = printerRetryDelaysMs[retried];
        // Called on its own turn, and a fault in it stops nothing: the resend
        // after the wait is what matters.
        if (onRetry) {
          const wait = { retry: retried + 1, delayMs };
          setTimeout(() => {
            try {
              onRetry(wait);
            } catch (error) {
              reportFault(error);
            }
          }, 0);
        }
        await new Promise((resolve) => setTimeout(resolve, delayMs));
      }
    });
  }

  // Whether the user has let this page reach the bridge: 'granted',
  // 'prompt' (the browser will ask on the first request), 'denied',
  // 'not-needed' on a page served from this computer (localhost, 127.x.x.x,
  // [::1]), which no browser asks about, or 'unknown' in a browser that has
  // no such permission, and outside a page.
  async function localNetworkPermission() {
    try {
      if (!inPage()) return 'unknown';
      if (servedFromLoopback()) return 'not-needed';
      const status = await permissionStatus();
      return status === null ? 'unknown' : status.state;
    } catch (error) {
      return 'unknown';
    }
  }

  // What each answer means for whoever is at the counter, in the Spanish of
  // Spain, as the staff's guide and the console window say it.
  const sentences = {
    paired: 'Emparejado: el código es el de la ventana de Calvezur.',
    printed: 'Enviado: Calvezur ha entregado el ticket a la impresora. Mira el papel y comprueba que ha salido entero.',
    'already-sent':
      'Ya enviado: este pedido ya se ha mandado a la impresora y no se imprime dos veces. ' +
      'Mira el papel; para imprimirlo otra vez, usa la opción de reimprimir.',
    'already-printed':
      'Enviado en el primer intento: el ticket ha llegado a Calvezur, aunque su respuesta se ha perdido por el camino. ' +
      'Mira el papel; no se imprime dos veces.',
    'printer-unreachable':
      'Impresora no disponible: no se ha enviado nada. Comprueba que la Jaltech está encendida y que su cable de red ' +
      'está bien puesto, y vuelve a enviar el ticket.',
    uncertain:
      'Envio incierto: revisa si la impresora se ha quedado sin papel, si tiene la tapa abierta o la memoria llena; ' +
      'también puede que se haya cortado el envío. El ticket ya no saldrá entero más tarde: como mucho sale la parte ' +
      'que la impresora ya tenía. Mira el papel y, si no ha salido entero, pon papel o cierra la tapa y vuelve a ' +
      'imprimirlo con la opción de reimprimir.',
    'not-paired':
      'No emparejado: el código no es el de la ventana de Calvezur. Escribe las seis cifras que muestra ahora ' +
      '(Calvezur cambia de código cada vez que se abre).',
    malformed: 'Trabajo mal formado: no se ha impreso nada. Es un fallo de la página de pedidos, no de la impresora.',
    unreachable:
      'Sin respuesta: Calvezur no ha contestado. Si enviabas un ticket, mira el papel: puede haber salido aunque no ' +
      'haya llegado la respuesta. Si no ha salido, comprueba que Calvezur está abierto en este equipo y que el ' +
      'navegador deja que esta página se comunique con él, y vuelve a enviarlo.',
    unexpected: 'Respuesta inesperada: Calvezur ha contestado algo que esta página no entiende.',
  };

  // Not paired after a print request that got no answer (any `recovery`:
  // 'restarted' from /estado, or a restart between /estado and the resend):
  // the ticket may have come out before the restart.
  const restartedSentence =
    'No emparejado: Calvezur se ha cerrado y se ha vuelto a abrir durante el envío, y tiene un código nuevo. Mira el ' +
    'papel: el ticket puede haber salido antes. Escribe las seis cifras que muestra ahora su ventana y, si el ticket ' +
    'no ha salido entero, vuelve a enviarlo.';

  // The sentence for an answer of checkPairing or print, by its meaning:
  // what the page shows the staff. Anything else gets the one for
  // 'unexpected'.
  function mensaje(answer) {
    const known = typeof answer === 'object' && answer !== null;
    const meaning = known ? answer.meaning : undefined;
    if (meaning === 'not-paired' && typeof answer.recovery === 'string') return restartedSentence;
    return typeof meaning === 'string' && Object.hasOwn(sentences, meaning) ? sentences[meaning] : sentences.unexpected;
  }

  window.Calvezur = { version, endpoint, pairingCode, envelope, jobIdFor, checkPairing, print, localNetworkPermission, mensaje };
})();
