// What a strict type check must take from the client as a page writes it:
// the envelope's job into a Blob and as its ArrayBuffer, an option given as
// undefined, the job id from any order reference, the retry after 503, the
// recovery after a failed request and the Spanish sentence for an answer.
// Type-checked only.
import { envelope, jobIdFor, mensaje, print, type PrintAnswer, type PrintOptions, type Recovery } from '@calvezur/client';

export async function asBlobAndBuffer(code: string, orderRef: string | number, ticket: Uint8Array): Promise<PrintAnswer[]> {
  const id = jobIdFor(orderRef);
  const blob = new Blob([envelope(ticket)], { type: 'application/octet-stream' });
  const buffer: ArrayBuffer = envelope(ticket).buffer;
  return [await print(code, id, blob), await print(code, id, envelope(ticket).buffer), await print(code, id, buffer)];
}

export function beepsLeftToTheDefault(ticket: Uint8Array, beeps?: number): Uint8Array<ArrayBuffer> {
  return envelope(ticket, { beeps, beepLength: undefined });
}

export async function withRetries(code: string, orderRef: bigint, job: Uint8Array, show: (text: string) => void): Promise<string> {
  const options: PrintOptions = {
    retries: 3,
    recover: true,
    onRetry: ({ retry, delayMs }) => show(`Reintento ${retry} dentro de ${delayMs / 1000} s`),
  };
  const answer = await print(code, jobIdFor(orderRef), job, options);
  return `${mensaje(answer)}${answer.retried === undefined ? '' : ` (${answer.retried} reintentos)`}${recoveryWords(answer.recovery)}`;
}

// How the recovery after a failed request ended, if it ran.
function recoveryWords(recovery: Recovery | undefined): string {
  switch (recovery) {
    case undefined:
      return '';
    case 'resent':
      return ' (enviado otra vez)';
    case 'restarted':
      return ' (Calvezur se ha reiniciado)';
    case 'gave-up':
      return ' (sin respuesta)';
    default: {
      const unhandled: never = recovery;
      return unhandled;
    }
  }
}

export const withoutRecovery: PrintOptions = { recover: undefined };

// @ts-expect-error: recover is true or false.
export const recoverAsText: PrintOptions = { recover: 'yes' };

// @ts-expect-error: at most three retries.
export const tooMany: PrintOptions = { retries: 4 };
