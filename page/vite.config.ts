import { defineConfig } from 'vitest/config';

// Relative base: the page is served from the shell's own scheme, and every asset address
// resolves against /index.html.
export default defineConfig({
  base: './',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'react',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One style sheet for the whole page; the lazy modules carry scripts only.
    cssCodeSplit: false,
    // The polyfill would add code the webview does not need.
    modulePreload: { polyfill: false },
    target: 'es2022',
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
  },
});
