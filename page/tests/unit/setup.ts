import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// Vitest runs without globals, so testing-library cannot register its own clean-up.
afterEach(() => {
  cleanup();
});

// findBy and waitFor wait as long as a loaded machine needs; they end as soon as the view is there.
configure({ asyncUtilTimeout: 10_000 });

// The locale dictionaries are modules loaded on first use; loading them once here keeps a view's
// first switch of language from waiting on the module loader.
await Promise.all([import('../../src/i18n/locales/zh-CN'), import('../../src/i18n/locales/ru-RU')]);
