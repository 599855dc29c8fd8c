// Types of the Calvezur client, calvezur.js. docs/api.md says what each
// answer means and what the page should do with it.
/// <reference lib="dom" />

/** The client's version, the same as the bridge's it comes with. */
export declare const version: string;

/** The bridge's address. Only this literal works: the bridge refuses any other Host. */
export declare const endpoint: 'http://127.0.0.1:17853';

/**
 * The pairing code as the staff typed it, blanks anywhere dropped: the six
 * digits as text (a leading zero kept), or null for anything else.
 */
export declare function pairingCode(typed: string): string | null;

/** ESC B n t, the beep the envelope puts at the start of the job. An option given as undefined is not given. */
export interface EnvelopeOptions {
  /** n: how many beeps, a whole number from 0 to 255. Default 1. */
  beeps?: number | undefined;
  /** t: each beep's length in 50 ms steps, a whole number from 0 to 255. Default 3. */
  beepLength?: number | undefined;
}

/**
 * A ticket's bytes, as an ESC/POS encoder's `.encode()` gives them: a
 * Uint8Array (a Node.js Buffer is one), an ArrayBuffer, or an array of byte
 * values (whole numbers from 0 to 255, each checked). No other view is read:
 * a DataView's or a Uint16Array's bytes depend on how they were meant.
 */
export type EncoderBytes = Uint8Array | ArrayBuffer | readonly number[];

/**
 * Makes an encoder's output into a job the bridge takes: ESC @ and ESC B n t
 * first, the encoder's bytes as they are, exactly GS V 0 last. Only a byte
 * proven to be the ticket's own cut (its last one, with nothing but line ends
 * after it) gives way to it, and a final feed-and-cut (GS V 65 n, GS V 66 n)
 * keeps its feed; after a command the envelope does not know, the
 * ticket is kept whole. A new array over an ArrayBuffer of its own, so it
 * goes into a Blob, and its `.buffer` is the job.
 * @throws TypeError for anything but a ticket's bytes, naming what it got
 * (an encoder whose `.encode()` was forgotten, a Promise, a string, a Blob,
 * a DataView, undefined…); Error for an empty ticket, one with nothing to
 * print (the printer would cut blank paper), or one where anything but line
 * ends follows its last cut; RangeError when the job would be over 65536
 * bytes, or an option is out of range. Nothing has been sent then.
 */
export declare function envelope(bytes: EncoderBytes, options?: EnvelopeOptions | undefined): Uint8Array<ArrayBuffer>;

/**
 * The job id for an order reference as the site has it (a number, or any
 * text): the whole reference made readable (lower case, accents dropped,
 * each run of other signs one hyphen, leading hyphens dropped, then its
 * first 73 characters without trailing hyphens), a hyphen, and 16 hex
 * digits, the first 64 bits of the SHA-256 of the reference's UTF-16 code
 * units (low byte first); only the digits when nothing readable is left.
 * Always 1 to 90 of a-z, 0-9 and -. docs/api.md gives the recipe for a
 * server. The same reference always gives the same id; two different ones
 * give the same id only if those 64 bits agree: among n references, with a
 * probability under n² / 2^65. A number is taken as its text, String(n).
 * @throws TypeError for anything but text, a finite number or a bigint, and
 * for text that is empty or only white space: a missing reference.
 */
export declare function jobIdFor(orderRef: string | number | bigint): string;

/**
 * How print's recovery after a failed request ended (`recover: true`):
 * 'resent', the bridge's same run answered /estado, and the answer is that
 * of the same id sent once more (409, already-printed: the first request
 * printed; 204: this one did); 'restarted', /estado got 403, so the bridge
 * has a new code and no record of what it sent, and nothing was sent again;
 * 'gave-up', /estado got no answer within the bound (about 20 s), and the
 * answer is the failed request's.
 */
export type Recovery = 'resent' | 'restarted' | 'gave-up';

/** The fields every answer of checkPairing and print has. */
export interface Answer<Status extends number, Meaning extends string, MayResend extends boolean> {
  /** The HTTP status, or 0 when fetch rejected (no answer was read). */
  status: Status;
  /** What the answer means, in one word. */
  meaning: Meaning;
  /** Whether the same job id may be sent again as it is: true only for 503. */
  mayResend: MayResend;
  /**
   * Present, true, when this is the answer to the client's own second
   * attempt: sent once the user allowed the page at the browser's prompt,
   * or by the recovery (then `recovery` is 'resent').
   */
  resent?: true;
  /** print only, with `recover`: present when the recovery ran, saying how it ended. */
  recovery?: Recovery;
  /**
   * print only, with `retries`: present when the job was sent again after
   * 503, saying how many times. The answer is the last attempt's.
   */
  retried?: number;
}

/** 204 to /estado: the code is the one in the Calvezur window. */
export interface Paired extends Answer<204, 'paired', false> {}
/**
 * 403: the code is wrong or missing (the bridge may have restarted with a
 * new one). Given without a request, with `error` saying why, when the code
 * is not six digits given as text. With `recovery` (print's, 'restarted'
 * or 'resent'), the bridge restarted while a print was out: the ticket may
 * have come out before, and mensaje says to look at the paper.
 */
export interface NotPaired extends Answer<403, 'not-paired', false> {
  error?: string;
}
/**
 * No status: the bridge is not running, local network access is not
 * allowed, or the connection broke. Also outside a page (server-side
 * rendering), where nothing is sent.
 */
export interface Unreachable extends Answer<0, 'unreachable', false> {
  /** The browser's message, such as 'Failed to fetch', or the client's. */
  error: string;
}
/** Any status the bridge is not known to give for this request. */
export interface Unexpected extends Answer<number, 'unexpected', false> {}

/** 204: every byte was handed to the printer. The staff still check the paper. */
export interface Printed extends Answer<204, 'printed', false> {}
/** 409: this job id was already sent in this run of the bridge. Do not resend. */
export interface AlreadySent extends Answer<409, 'already-sent', false> {}
/**
 * 409 to the client's own second attempt, after the prompt or in the
 * recovery: the first attempt reached the printer although its answer was
 * lost. Check the paper.
 */
export interface AlreadyPrinted extends Answer<409, 'already-printed', false> {
  resent: true;
}
/** 503: the printer could not be reached and nothing was sent. The same id may be sent again. */
export interface PrinterUnreachable extends Answer<503, 'printer-unreachable', true> {}
/**
 * 502, «Envio incierto»: the printer did not acknowledge the whole ticket
 * (out of paper, cover open, its buffer full) or the connection to it
 * failed. The ticket will not come out whole later; at most the part the
 * printer had taken. Never resend it automatically: if it has not come out
 * whole, it is printed again as a new print, with a new id.
 */
export interface Uncertain extends Answer<502, 'uncertain', false> {}
/**
 * 400: a bad job id, not a job's type, over 65536 bytes, wrong start or end
 * bytes, nothing to print between them, or bad options. Given without a
 * request for all of these.
 */
export interface Malformed extends Answer<400, 'malformed', false> {
  /** Which rule the request broke, in words, for the site's developer. */
  error: string;
}

/** What checkPairing resolves with. */
export type CheckPairingAnswer = Paired | NotPaired | Unreachable | Unexpected;

/** What print resolves with. */
export type PrintAnswer =
  | Printed
  | AlreadySent
  | AlreadyPrinted
  | PrinterUnreachable
  | Uncertain
  | Malformed
  | NotPaired
  | Unreachable
  | Unexpected;

export type CheckPairingMeaning = CheckPairingAnswer['meaning'];
export type PrintMeaning = PrintAnswer['meaning'];

/**
 * Asks the bridge whether `typedCode` is the pairing code in its window.
 * Never rejects.
 */
export declare function checkPairing(typedCode: string): Promise<CheckPairingAnswer>;

/** A wait before print sends the job again after 503. */
export interface PrinterRetry {
  /** Which resend the wait comes before: 1, 2 or 3. */
  retry: number;
  /** How long the wait is: 5000, 10000 or 20000. */
  delayMs: number;
}

/** How print sends. An option given as undefined is not given. */
export interface PrintOptions {
  /**
   * How many times to send the job again after 503 (the printer took no
   * connection, so the id is not spent), 5, 10 and 20 s apart. Default 0.
   * Nothing else is sent again for it: a failed fetch may come after the
   * ticket printed, and only `recover` sends that again, to the same run.
   */
  retries?: 0 | 1 | 2 | 3 | undefined;
  /**
   * Called as each wait begins, on its own turn: the page may tell the
   * staff. An exception in it is reported (reportError, else console.error)
   * and stops nothing.
   */
  onRetry?: ((wait: PrinterRetry) => void) | undefined;
  /**
   * After a request that got no HTTP answer (fetch rejected, which may come
   * after the ticket printed), ask /estado up to 5 times within about 20 s;
   * to the bridge's same run, send the same id once more. The answer's
   * `recovery` says how it ended. Default false.
   */
  recover?: boolean | undefined;
}

/**
 * Sends one ticket: `bytes` is the whole job (what envelope makes); a job
 * the bridge or envelope would refuse is never sent. The bridge prints each
 * `jobId` (^[a-z0-9-]{1,90}$, what jobIdFor makes) at most once per run, so
 * the same ticket sent again keeps its id. Never rejects.
 */
export declare function print(
  typedCode: string,
  jobId: string,
  bytes: Uint8Array | ArrayBuffer | Blob,
  options?: PrintOptions | undefined,
): Promise<PrintAnswer>;

/**
 * The Spanish sentence for an answer, as the shop's staff read it: «Enviado:
 * …», «Envio incierto: …», «Impresora no disponible: …» and so on, each
 * saying what to do. docs/api.md lists them all. The test page shows these.
 */
export declare function mensaje(answer: CheckPairingAnswer | PrintAnswer): string;

/**
 * Whether the user has let this page reach the bridge: the browser's state
 * of its local network permission, 'not-needed' on a page served from this
 * computer (which no browser asks about), or 'unknown' in a browser that has
 * no such permission, and outside a page.
 */
export type LocalNetworkPermission = 'granted' | 'prompt' | 'denied' | 'not-needed' | 'unknown';

/** Never rejects. */
export declare function localNetworkPermission(): Promise<LocalNetworkPermission>;
