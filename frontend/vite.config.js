import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  base: '/',
  define: {
    // Composition mode only; the legacy API and devtools hooks are dropped from the bundle.
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // Images and fonts stay files under /assets/, never inlined into scripts or styles.
    assetsInlineLimit: 0,
    // No <link rel="modulepreload"> for the chunks of lazy views and components: the window
    // keeps no cache, so each preloaded script was served twice while the page started.
    // Their style sheets are still loaded before the chunk runs.
    modulePreload: false,
    rollupOptions: {
      output: {
        // Each shared component is a chunk of its own, with its own style sheet, like the
        // views; everything else (framework, stores, helpers) stays in the page's one script.
        manualChunks(id) {
          const component = /\/src\/components\/([A-Za-z]+)\.vue(\?|$)/.exec(id)
          if (component) return component[1]
          if (/\/src\/views\//.test(id)) return undefined
          return 'index'
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    restoreMocks: true,
    // Tests that mount whole views take a few seconds on a busy two-core machine.
    testTimeout: 30000,
    fakeTimers: {
      // Timers and the clock only. A faked performance clock runs behind Node 18's own
      // origin, and the development build of vue-i18n calls performance.mark() on every
      // translation, which Node 18 then rejects as an invalid timestamp.
      toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'setImmediate', 'clearImmediate', 'Date'],
    },
  },
})
