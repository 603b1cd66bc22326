import { defineConfig } from 'vitest/config';
import { iconFont } from './build/iconFont.mjs';
import { ICON_FACES } from './src/icons/iconGlyphs';

// Relative base: the page is served from the shell's own scheme, and every asset address
// resolves against /index.html.
// The build's own moment, or the one a reproducible build fixes through SOURCE_DATE_EPOCH.
const sourceDateEpoch = Number(process.env.SOURCE_DATE_EPOCH);
const buildTime = Number.isFinite(sourceDateEpoch) && process.env.SOURCE_DATE_EPOCH
  ? new Date(sourceDateEpoch * 1000)
  : new Date();

export default defineConfig({
  base: './',
  define: {
    PAGE_BUILD_TIME: JSON.stringify(buildTime.toISOString()),
  },
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'react',
  },
  plugins: [
    iconFont({
      faces: ICON_FACES,
      // Generated beside the installed packages, outside the source tree and the build output.
      outDir: decodeURIComponent(new URL('./node_modules/.taloma-icon-font', import.meta.url).pathname),
    }),
  ],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One style sheet for the whole page; the lazy modules carry scripts only.
    cssCodeSplit: false,
    // The polyfill would add code the webview does not need.
    modulePreload: { polyfill: false },
    target: 'es2022',
    // The solid icon face stays a page file; everything else follows Vite's size limit, so small
    // flag pictures are inlined into their modules and larger ones become files.
    assetsInlineLimit: (file) => (file.endsWith('.woff2') ? false : undefined),
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        // The single style sheet is named after the page, like the main script.
        assetFileNames: (asset) =>
          asset.names.includes('style.css')
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    // A test's whole budget on a machine saturated by parallel builds; no test measures speed.
    testTimeout: 30_000,
    // Local times in the tests are those of a zone without daylight saving and far from UTC.
    env: { TZ: 'Asia/Tokyo' },
  },
});
