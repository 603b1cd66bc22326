import type { Locale } from './locale';
import { EN_MESSAGES, type Messages } from './messages';

export type DictionaryImporters = Readonly<Partial<Record<Locale, () => Promise<Messages>>>>;

export type DictionaryCache = {
  // The dictionary when it is already loaded.
  peek: (locale: Locale) => Messages | undefined;
  // Loads once; a failed load is forgotten, so the next request tries again.
  load: (locale: Locale) => Promise<Messages>;
};

// Each non-English dictionary is a module of its own, fetched the first time its locale is used.
export const DICTIONARY_IMPORTERS: DictionaryImporters = {
  'zh-CN': () => import('./locales/zh-CN').then((module) => module.ZH_MESSAGES),
  'ru-RU': () => import('./locales/ru-RU').then((module) => module.RU_MESSAGES),
};

export function createDictionaryCache(importers: DictionaryImporters): DictionaryCache {
  const loaded = new Map<Locale, Messages>([['en-US', EN_MESSAGES]]);
  const pending = new Map<Locale, Promise<Messages>>();
  return {
    peek: (locale) => loaded.get(locale),
    load(locale) {
      const ready = loaded.get(locale);
      if (ready) return Promise.resolve(ready);
      const running = pending.get(locale);
      if (running) return running;
      const importer = importers[locale];
      const imported = importer
        ? importer()
        : Promise.reject(new Error(`no dictionary for ${locale}`));
      const loading = imported
        .then((messages) => {
          loaded.set(locale, messages);
          return messages;
        })
        .finally(() => {
          pending.delete(locale);
        });
      pending.set(locale, loading);
      return loading;
    },
  };
}

// Loaded dictionaries stay for the life of the page.
export const dictionaryCache: DictionaryCache = createDictionaryCache(DICTIONARY_IMPORTERS);
