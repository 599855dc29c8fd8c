// The entry of a small site built with a bundler: example.ts with the
// client and the encoder, bundled by esbuild as a site's build would. The
// browser test loads the bundle in both engines and drives it through
// window.tienda.
import { printOrder, status } from './example.js';

declare global {
  interface Window {
    tienda: { printOrder: typeof printOrder; status: typeof status };
  }
}

window.tienda = { printOrder, status };
