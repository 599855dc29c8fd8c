// A small client for the Calvezur print bridge, for the shop's ordering page.
// Plain browser JavaScript, no build step: include it with a <script> tag and
// use window.Calvezur. See docs/api.md for what each answer means.
(function (global) {
  'use strict';

  // The address literal on purpose: the bridge refuses any other Host, so
  // "localhost" never works.
  const endpoint = 'http://127.0.0.1:17853';

  const jobIdPattern = /^[a-z0-9-]{1,90}$/;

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

  // Asks the bridge whether `code` is the pairing code in its console window.
  async function checkPairing(code) {
    const answer = await post('/estado', { 'X-Calvezur': String(code) });
    return outcome('checkPairing', answer.status, answer.error);
  }

  // Sends one ticket. `bytes` is the raw ESC/POS job (Uint8Array, ArrayBuffer
  // or Blob); `jobId` names the order, and the bridge prints each id at most
  // once per run, so use the same id when sending the same ticket again.
  async function print(code, jobId, bytes) {
    if (!jobIdPattern.test(jobId)) {
      // Refused here as the bridge would, without a round trip.
      return { status: 400, meaning: 'malformed', mayResend: false };
    }
    const answer = await post(
      '/imprimir',
      {
        'X-Calvezur': String(code),
        'X-Job': jobId,
        'Content-Type': 'application/octet-stream',
      },
      bytes,
    );
    return outcome('print', answer.status, answer.error);
  }

  // Whether the user has let this page reach the bridge: 'granted', 'prompt'
  // (the browser will ask on the first request), 'denied', or 'unknown' in a
  // browser that has no such permission.
  async function localNetworkPermission() {
    try {
      const status = await navigator.permissions.query({ name: 'local-network-access' });
      return status.state;
    } catch (error) {
      return 'unknown';
    }
  }

  global.Calvezur = { endpoint, checkPairing, print, localNetworkPermission };
})(window);
