// An ordering page's code as a site built with a bundler writes it, with the
// client imported by its package name: type-checked (tsc --noEmit), and run
// in both engines bundled by esbuild with site.ts. With strict.ts, it uses
// every function and field the client offers, and each switch handles every
// answer word with nothing left over: a word the declarations lack, or one
// they add, fails the check.
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';

import * as Calvezur from '@calvezur/client';
import {
  checkPairing,
  endpoint,
  envelope,
  jobIdFor,
  localNetworkPermission,
  pairingCode,
  print,
  version,
  type CheckPairingAnswer,
  type EnvelopeOptions,
  type LocalNetworkPermission,
  type PrintAnswer,
} from '@calvezur/client';

function unhandled(answer: never): never {
  throw new Error(`not handled: ${JSON.stringify(answer)}`);
}

export function pairingWords(answer: CheckPairingAnswer): string {
  switch (answer.meaning) {
    case 'paired':
      return `Paired (${answer.status satisfies 204}).`;
    case 'not-paired':
      return `Not paired${answer.error === undefined ? '' : `: ${answer.error}`}.`;
    case 'unreachable':
      return `Calvezur is not reachable (${answer.error.trim()}).`;
    case 'unexpected':
      return `Unexpected answer ${answer.status}.`;
    default:
      return unhandled(answer);
  }
}

export function printWords(answer: PrintAnswer): string {
  const again = answer.resent ? ' (sent again after the prompt)' : '';
  switch (answer.meaning) {
    case 'printed':
      return `Printed: check the paper.${again}`;
    case 'already-sent':
      return 'Already sent: not printed twice.';
    case 'already-printed':
      return `Already printed by the first attempt${answer.resent satisfies true ? '' : '?'}: check the paper.`;
    case 'printer-unreachable':
      return `Printer not reachable; the same id may be sent again (${answer.mayResend satisfies true}).`;
    case 'uncertain':
      return 'Uncertain: check the paper before printing again.';
    case 'malformed':
      return 'The ticket is malformed.';
    case 'not-paired':
      return 'Pair again with the code in the Calvezur window.';
    case 'unreachable':
      return `Calvezur is not reachable: ${answer.error}.`;
    case 'unexpected':
      return `Unexpected answer ${answer.status}.`;
    default:
      return unhandled(answer);
  }
}

export function permissionWords(state: LocalNetworkPermission): string {
  switch (state) {
    case 'granted':
      return 'Allowed.';
    case 'prompt':
      return 'The browser will ask: click Allow.';
    case 'denied':
      return 'Blocked in the site settings.';
    case 'not-needed':
      return 'Served from this computer: nothing to allow.';
    case 'unknown':
      return 'This browser does not say.';
    default:
      return unhandled(state);
  }
}

export async function printOrder(typed: string, orderRef: string): Promise<string> {
  const code = pairingCode(typed);
  if (code === null) return 'Type the six digits in the Calvezur window.';
  const paired = await checkPairing(code);
  if (paired.meaning !== 'paired') return pairingWords(paired);

  const ticket = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 42 })
    .initialize()
    .codepage('cp858')
    .line(`Pedido ${orderRef}`)
    .cut()
    .encode();
  const beep: EnvelopeOptions = { beeps: 2, beepLength: 2 };
  let job: Uint8Array;
  try {
    job = envelope(ticket, beep);
  } catch (error) {
    return error instanceof RangeError ? 'The ticket is too long.' : String(error);
  }
  // The same reference gives the same id, so sending the order again
  // never prints it twice; one resend after 503, 5 s later.
  const answer = await print(code, jobIdFor(orderRef), job, { retries: 1 });
  return printWords(answer);
}

export async function status(): Promise<string> {
  const bytes: Uint8Array = Calvezur.envelope([0x41, 0x0a]);
  return `Calvezur ${version} at ${endpoint} (${Calvezur.version === version}), ${bytes.length} bytes: ${permissionWords(
    await localNetworkPermission(),
  )}`;
}
