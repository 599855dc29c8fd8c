// A page's code that uses the classic script's window.Calvezur, typed by
// classic.d.ts: type-checked only.
import type { PrintAnswer } from '@calvezur/client';

export async function printWithScript(code: string, orderId: string, ticket: Uint8Array): Promise<PrintAnswer> {
  const answer = await Calvezur.print(code, orderId, Calvezur.envelope(ticket));
  if (answer.meaning === 'printer-unreachable') console.log(`${Calvezur.version}: ${answer.mayResend satisfies true}`);
  return answer;
}
