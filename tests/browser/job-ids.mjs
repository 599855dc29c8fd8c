// Order references as sites have them, hostile ones among them, each with
// the readable part its job id must start with. The rest of the id is the
// first 16 hex digits of the SHA-256 of the reference's UTF-16 code units,
// low byte first (a number's as its text), which `expectedJobId` works out
// with node:crypto, apart from the client's own code. The table is run under
// node (client-node.test.mjs) and in both engines (bridge.test.mjs).
import { createHash } from 'node:crypto';

export const jobIdCases = [
  { name: 'a number', ref: 1001, readable: '1001' },
  { name: 'the same number as text', ref: '1001', readable: '1001', sameAs: 'a number' },
  { name: 'a bigint', ref: 12345678901234567890n, readable: '12345678901234567890' },
  { name: 'a negative decimal', ref: -3.5, readable: '3-5' },
  { name: 'an order number with signs', ref: 'Pedido #A-17/3', readable: 'pedido-a-17-3' },
  { name: 'the same in lower case, another reference', ref: 'pedido #a-17/3', readable: 'pedido-a-17-3' },
  { name: 'a UUID', ref: '550e8400-e29b-41d4-a716-446655440000', readable: '550e8400-e29b-41d4-a716-446655440000' },
  { name: 'accents, ñ and ü', ref: 'Mesa Ñandú, pingüino', readable: 'mesa-nandu-pinguino' },
  { name: 'the same letters decomposed', ref: 'Mesa N\u0303andu\u0301, pingu\u0308ino', readable: 'mesa-nandu-pinguino' },
  { name: 'a Turkish dotted capital I', ref: 'İzmir', readable: 'izmir' },
  { name: 'signs only', ref: '#/?&%', readable: '' },
  { name: 'not in Latin letters', ref: '注文 17', readable: '17' },
  { name: 'an emoji', ref: '🍕 pizza', readable: 'pizza' },
  { name: 'a lone surrogate', ref: '\ud800', readable: '' },
  { name: 'the replacement character UTF-8 would make of it', ref: '\ufffd', readable: '' },
  { name: 'NUL and control characters', ref: 'a\u0000b\r\nc\u001b', readable: 'a-b-c' },
  { name: 'markup', ref: '<script>alert(1)</script>', readable: 'script-alert-1-script' },
  { name: 'a path', ref: '../../etc/passwd', readable: 'etc-passwd' },
  { name: 'a header break', ref: 'A\r\nX-Job: otro', readable: 'a-x-job-otro' },
  { name: 'a right-to-left override', ref: '\u202epedido\u202c', readable: 'pedido' },
  { name: 'hyphens at both ends', ref: '--7--', readable: '7' },
  { name: '73 letters, all kept', ref: 'a'.repeat(73), readable: 'a'.repeat(73) },
  { name: 'long, cut at 73', ref: 'b'.repeat(200), readable: 'b'.repeat(73) },
  { name: 'cut where a hyphen would end it', ref: `${'c'.repeat(72)} d`, readable: 'c'.repeat(72) },
  { name: 'huge: 100 000 characters', ref: 'Z'.repeat(100000), readable: 'z'.repeat(73) },
  // Made readable over the whole reference, however far in its letters are.
  { name: '300 signs, then the order number', ref: `${'#'.repeat(300)}Pedido 7`, readable: 'pedido-7' },
  { name: '300 combining accents, then letters', ref: `${'\u0301'.repeat(300)}abc`, readable: 'abc' },
  { name: '200 decomposed ñ, cut at 73', ref: 'n\u0303'.repeat(200), readable: 'n'.repeat(73) },
  { name: 'blanks around a number', ref: ' 17 ', readable: '17' },
];

// References that are missing: empty, or white space only (what
// String.prototype.trim removes). jobIdFor refuses each.
export const blankRefs = [
  ['empty', ''],
  ['blanks', '   '],
  ['a tab and line ends', '\t\r\n'],
  ['no-break and ideographic spaces', '\u00a0\u3000\u2007'],
  ['a byte order mark and line separators', '\ufeff\u2028\u2029'],
];

export function expectedJobId({ ref, readable }) {
  const digits = createHash('sha256').update(Buffer.from(String(ref), 'utf16le')).digest('hex').slice(0, 16);
  return readable === '' ? digits : `${readable}-${digits}`;
}

// A reference as a page can be given it: its type and its code units, since
// neither DevTools nor WebDriver BiDi carries a lone surrogate or a bigint.
export const transferable = ({ ref }) => ({
  type: typeof ref,
  units: [...Array(String(ref).length).keys()].map((i) => String(ref).charCodeAt(i)),
});

// Runs in the page: the reference rebuilt from what `transferable` gave.
export function rebuiltRef({ type, units }) {
  let text = '';
  for (let i = 0; i < units.length; i += 4096) text += String.fromCharCode(...units.slice(i, i + 4096));
  return type === 'number' ? Number(text) : type === 'bigint' ? BigInt(text) : text;
}
