// Writes the tickets the demo printer's tests draw, as the encoder pinned in
// tests/browser/package-lock.json makes them, so that the tests read bytes a
// site would send and need no Node.js when they run. Run it again (after
// tests/browser/install-modules) when the encoder's pin changes:
//   node tests/demo/make-tickets.mjs
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { envelope } from '../../client/calvezur.js';

const here = new URL('./tickets/', import.meta.url);
const require = createRequire(new URL('../browser/package.json', import.meta.url));
const ReceiptPrinterEncoder = require('@point-of-sale/receipt-printer-encoder');

const newEncoder = (options) => new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 42, ...options });
const write = (name, bytes) => writeFileSync(new URL(name, here), Buffer.from(bytes));

// The test page's ticket, with a fixed order reference: the picture in docs/api.md.
function exampleTicket(orderRef) {
  const columns = [{ width: 30, align: 'left' }, { width: 12, align: 'right' }];
  return newEncoder()
    .initialize()
    .codepage('cp858')
    .align('center').bold(true).size(2, 2).line('PRUEBA').size(1, 1).bold(false)
    .line('Calvezur: ticket de prueba')
    .align('left')
    .line('Pedido: ' + orderRef)
    .line('Año: ñ Ñ á é í ó ú ü')
    .line('¿Todo bien? ¡Sí!')
    .rule()
    .table(columns, [['2 cafés con leche', '3,00 €'], ['1 tostada', '2,50 €']])
    .rule()
    .bold(true).table(columns, [['TOTAL', '5,50 €']]).bold(false)
    .align('center').qrcode(orderRef).newline()
    .cut()
    .encode();
}
write('example.bin', envelope(exampleTicket('pedido-1001')));

// Every text style the encoder has, both fonts, and what it leaves to raw
// bytes: a left margin and print area (GS L, GS W) and a line spacing (ESC 3).
write('styles.bin', newEncoder()
  .initialize()
  .codepage('cp858')
  .line('Fuente A: ñ Ñ € ¿? ¡!')
  .bold(true).line('Negrita').bold(false)
  .underline(true).line('Subrayado').underline(false)
  .invert(true).line(' Invertido ').invert(false)
  .size(2, 1).line('Doble ancho').size(1, 2).line('Doble alto').size(2, 2).line('Doble').size(1, 1)
  .align('center').line('Centrado').align('right').line('A la derecha').align('left')
  .font('B').line('Fuente B: 9 x 17 puntos, 64 columnas en 80 mm').font('A')
  .raw([0x1d, 0x4c, 0x40, 0x00, 0x1d, 0x57, 0x00, 0x01]).line('Margen 64, ancho 256 puntos: texto que no cabe y sigue')
  .raw([0x1d, 0x4c, 0x00, 0x00, 0x1d, 0x57, 0x40, 0x02])
  .raw([0x1b, 0x33, 0x40]).line('Interlineado 64').line('puntos').raw([0x1b, 0x32])
  .codepage('cp437').line('cp437: ─│┌┐ ░▒▓ é')
  .cut('partial')
  .encode());

// A 96 x 96 picture: a ring and a diagonal, once in raster (GS v 0) and once
// in columns (ESC *).
const side = 96;
const data = new Uint8ClampedArray(side * side * 4).fill(255);
for (let y = 0; y < side; y++) {
  for (let x = 0; x < side; x++) {
    const r = Math.hypot(x - 47.5, y - 47.5);
    if ((r > 30 && r < 44) || Math.abs(x - y) < 4) data.fill(0, (y * side + x) * 4, (y * side + x) * 4 + 3);
  }
}
const picture = { data, width: side, height: side };
write('image.bin', newEncoder()
  .initialize()
  .align('center').image(picture, { width: side, height: side, mode: 'raster' })
  .line('GS v 0 arriba, ESC * abajo')
  .align('left').image(picture, { width: side, height: side, mode: 'column' })
  .cut()
  .encode());

// A kitchen ticket: two courses, each cut off, the drawer opened before the
// last cut, and two beeps.
const course = (encoder, title, lines) => {
  encoder.bold(true).size(1, 2).line(title).size(1, 1).bold(false);
  for (const [count, dish] of lines) encoder.table([{ width: 4 }, { width: 38 }], [[count, dish]]);
  return encoder;
};
const kitchen = newEncoder().initialize().codepage('cp858').align('center').size(2, 2).line('MESA 7').size(1, 1).line('Cocina 13:05').align('left').rule();
course(kitchen, 'Entrantes', [['2x', 'Croquetas de jamón'], ['1x', 'Ensalada (sin cebolla)']]).cut('partial');
course(kitchen, 'Segundos', [['1x', 'Merluza a la plancha'], ['2x', 'Solomillo, poco hecho']]).rule().pulse().cut();
write('kitchen.bin', envelope(kitchen.encode(), { beeps: 2, beepLength: 2 }));

// One ticket per code, each with what a reader must get back from it.
const codes = [];
const code = (name, expected, build) => {
  codes.push({ name, expected, bytes: Buffer.from(build(newEncoder().initialize()).encode()).toString('hex') });
};
for (const [symbology, value] of [
  ['upca', '01234567890'], ['upce', '0123456'], ['ean13', '590123412345'], ['ean8', '9638507'],
  ['code39', 'CALVEZUR-42'], ['itf', '12345678'], ['codabar', 'A40156B'], ['code93', 'MESA 7'],
  ['code128', 'Pedido-1001'], ['gs1-128', '(01)09501101530003'],
  ['gs1-databar-omni', '0950110153000'], ['gs1-databar-truncated', '0950110153000'],
  ['gs1-databar-limited', '0950110153000'], ['gs1-databar-expanded', '(01)09501101530003(3103)000123'],
]) {
  for (const text of ['none', 'below']) {
    code(`${symbology} ${text}`, { symbology, data: value }, (e) => e.barcode(value, symbology, { height: 80, width: 2, text }));
  }
}
// Bar code data are ASCII to the encoder: «ñ» goes out as «?». Code set B
// has no control codes, so 1D 56 00 in it makes no bar code on a printer;
// in code set A it does.
code('code128 Ñandú', { symbology: 'code128', data: 'Ñandú' }, (e) => e.barcode('Ñandú', 'code128', { height: 80 }));
code('code128 B with a cut in its data', { symbology: 'code128', data: 'A\u001dV\u0000B' },
  (e) => e.barcode('A\u001dV\u0000B', 'code128', { height: 80 }));
code('code128 A with a cut in its data', { symbology: 'code128', data: '{AA\u001dV\u0000B' },
  (e) => e.barcode('{AA\u001dV\u0000B', 'code128', { height: 80 }));
for (const [size, level] of [[1, 'l'], [3, 'm'], [6, 'q'], [8, 'h']]) {
  code(`QR ${size} ${level}`, { symbology: 'qr', data: `pedido-1001 ${level}` }, (e) => e.qrcode(`pedido-1001 ${level}`, { size, errorlevel: level }));
}
code('QR Ñandú', { symbology: 'qr', data: 'Mesa Ñandú' }, (e) => e.qrcode('Mesa Ñandú'));
code('QR with a cut in its data', { symbology: 'qr', data: 'a\u001dV\u0000b' }, (e) => e.qrcode('a\u001dV\u0000b', { size: 4 }));
code('QR long', { symbology: 'qr', data: 'https://pedidos.example.com/p/' + '0123456789'.repeat(20) },
  (e) => e.qrcode('https://pedidos.example.com/p/' + '0123456789'.repeat(20), { size: 3, errorlevel: 'l' }));
code('QR model 1', { symbology: 'qr-model-1', data: 'pedido-1001' }, (e) => e.qrcode('pedido-1001', { model: 1 }));
writeFileSync(new URL('codes.json', here), JSON.stringify(codes, null, 1) + '\n');
