import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

/**
 * Lays a gzip copy ("<name>.gz") beside every larger text file of the build; the program's page
 * server sends it to browsers that accept gzip, so nothing is compressed while the page loads.
 */
function gzipCopies(): Plugin {
  let outDir = 'dist';
  return {
    name: 'varnel-gzip-copies',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir;
    },
    writeBundle(_options, bundle) {
      for (const [fileName, output] of Object.entries(bundle)) {
        if (!/\.(js|css|html|svg|json)$/.test(fileName)) continue;
        const bytes = output.type === 'chunk' ? Buffer.from(output.code) : Buffer.from(output.source);
        if (bytes.length < 1024) continue;
        writeFileSync(join(outDir, `${fileName}.gz`), gzipSync(bytes, { level: 9 }));
      }
    },
  };
}

/**
 * The page's main script is loaded by the small entry once its first questions are out;
 * modulepreload links let the browser fetch and compile it, and the chunks it imports, meanwhile.
 */
function preloadPageScript(): Plugin {
  return {
    name: 'varnel-preload-page-script',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, context) {
        const chunks = Object.values(context.bundle ?? {});
        const page = chunks.find(
          (output) => output.type === 'chunk' && output.isDynamicEntry && output.moduleIds.some((id) => id.endsWith('/src/app/mountPage.tsx')),
        );
        if (!page || page.type !== 'chunk') return [];
        const entry = chunks.find((output) => output.type === 'chunk' && output.isEntry);
        const files = [page.fileName, ...page.imports.filter((file) => file !== entry?.fileName)];
        return files.map((file) => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${file}` }, injectTo: 'head' as const }));
      },
    },
  };
}

/**
 * Nearly every function of React runs while the page starts. Chromium's compile hint has them all
 * compiled along with the download, off the page's thread, rather than one by one on first call;
 * other engines ignore the comment.
 */
function compileReactOnLoad(): Plugin {
  return {
    name: 'varnel-compile-react-on-load',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const output of Object.values(bundle)) {
        if (output.type === 'chunk' && output.name === 'react') output.code = `//# allFunctionsCalledOnLoad\n${output.code}`;
      }
    },
  };
}

// React and the dictionaries in chunks of their own: they change less often than the page, and the
// browser compiles the three side by side.
function chunkOf(id: string): string | undefined {
  if (/[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/.test(id)) return 'react';
  if (/[\\/]src[\\/]i18n[\\/]dictionaries[\\/]/.test(id)) return 'texts';
  return undefined;
}

// The desktop window is WebKitGTK; keep the output within what Safari 15 understands.
export default defineConfig({
  plugins: [react(), compileReactOnLoad(), gzipCopies(), preloadPageScript()],
  base: '/',
  // Licence and notice texts, shipped as /licenses/... beside the page.
  publicDir: '../public',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: ['es2021', 'safari15'],
    cssTarget: ['safari15'],
    sourcemap: false,
    rollupOptions: { output: { manualChunks: chunkOf } },
    // React's CommonJS modules are laid out flat in their chunk rather than each wrapped in a function
    // called on first import: less to compile and evaluate while the page starts.
    commonjsOptions: { strictRequires: false },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['test/**/*.test.{ts,tsx}'],
    setupFiles: ['test/setup.ts'],
    restoreMocks: true,
    // The machine is shared with other builds; a loaded runner must not fail a correct test.
    testTimeout: 20_000,
  },
});
