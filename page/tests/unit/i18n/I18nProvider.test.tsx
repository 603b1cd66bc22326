import { act, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installAppBridge } from '../../../src/bridge/createAppBridge';
import { createDictionaryCache, type DictionaryCache } from '../../../src/i18n/dictionaries';
import { I18nProvider, useI18n, type I18nContextValue } from '../../../src/i18n/I18nProvider';
import type { Locale } from '../../../src/i18n/locale';
import type { Messages } from '../../../src/i18n/messages';
import ruRU from '../../../src/i18n/messages/ru-RU.json';
import zhCN from '../../../src/i18n/messages/zh-CN.json';
import { SettingsProvider, useSettings, type SettingsContextValue } from '../../../src/settings/SettingsProvider';
import { FakeShell, flushPromises } from '../fakeShell';
import { settingsRecord } from '../settings/settingsRecord';

type Load = { locale: Locale; resolve: (messages: Messages) => void; reject: (error: unknown) => void };

// Dictionary modules that arrive (or fail) only when the test says so.
function controlledDictionaries(): { cache: DictionaryCache; loads: Load[] } {
  const loads: Load[] = [];
  const importer = (locale: Locale) => () =>
    new Promise<Messages>((resolve, reject) => loads.push({ locale, resolve, reject }));
  return {
    cache: createDictionaryCache({ 'zh-CN': importer('zh-CN'), 'ru-RU': importer('ru-RU') }),
    loads,
  };
}

let shell: FakeShell;
let i18n: I18nContextValue;
let settings: SettingsContextValue;

function Probe() {
  i18n = useI18n();
  settings = useSettings();
  return <p data-testid="text">{i18n.t('dialog.cancel')}</p>;
}

function renderPage(dictionaries?: DictionaryCache) {
  render(
    <SettingsProvider>
      <I18nProvider dictionaries={dictionaries}>
        <Probe />
      </I18nProvider>
    </SettingsProvider>,
  );
}

const shownText = () => screen.getByTestId('text').textContent;
const lang = () => document.documentElement.getAttribute('lang');

async function switchTo(value: unknown) {
  await act(async () => {
    i18n.setLocale(value);
  });
}

async function arrive(load: Load, messages: Messages) {
  await act(async () => {
    load.resolve(messages);
  });
}

beforeEach(() => {
  shell = new FakeShell();
  window.__WEVRA_INTERNALS__ = shell.internals;
  installAppBridge(window);
});

afterEach(() => {
  delete window.app;
  delete window.__WEVRA_INTERNALS__;
  document.documentElement.removeAttribute('lang');
  vi.restoreAllMocks();
});

describe('I18nProvider', () => {
  it('follows each settings record; lang changes at once, the texts when the module arrives', async () => {
    const { cache, loads } = controlledDictionaries();
    renderPage(cache);
    expect(lang()).toBe('en-US');
    expect(shownText()).toBe('Cancel');

    await act(async () => {
      void settings.getSettings();
      await flushPromises();
      shell.lastChannelCall('settings:get').resolve({ ok: true, data: settingsRecord({ language: 'ru-RU' }), error: null });
    });
    expect(i18n.locale).toBe('ru-RU');
    expect(lang()).toBe('ru-RU');
    expect(shownText()).toBe('Cancel');
    expect(loads.map((load) => load.locale)).toEqual(['ru-RU']);

    await arrive(loads[0], ruRU);
    expect(shownText()).toBe('Отмена');

    // A later record, here the answer to a write, switches again.
    await act(async () => {
      void settings.updateSettings({ language: 'en-US' });
      shell.lastChannelCall('settings:set').resolve({ ok: true, data: settingsRecord(), error: null });
    });
    expect(lang()).toBe('en-US');
    expect(shownText()).toBe('Cancel');

    // Back and forth needs no second load.
    await switchTo('ru-RU');
    expect(shownText()).toBe('Отмена');
    await switchTo('en-US');
    expect(shownText()).toBe('Cancel');
    expect(loads).toHaveLength(1);
  });

  it('drops the result of a load that a newer switch overtook', async () => {
    const { cache, loads } = controlledDictionaries();
    renderPage(cache);
    await switchTo('ru-RU');
    await switchTo('zh-CN');
    const [ru, zh] = loads;

    await arrive(ru, ruRU);
    expect(i18n.locale).toBe('zh-CN');
    expect(shownText()).toBe('Cancel');

    await arrive(zh, zhCN);
    expect(shownText()).toBe('取消');

    // The overtaken dictionary was still kept for later.
    await switchTo('ru-RU');
    expect(shownText()).toBe('Отмена');
    expect(loads).toHaveLength(2);
  });

  it('shows English under the chosen locale when a load fails, and tries again on the next switch', async () => {
    const { cache, loads } = controlledDictionaries();
    renderPage(cache);
    await switchTo('ru-RU');
    await arrive(loads[0], ruRU);

    await switchTo('zh-CN');
    await act(async () => {
      loads[1].reject(new Error('chunk missing'));
    });
    expect(i18n.locale).toBe('zh-CN');
    expect(lang()).toBe('zh-CN');
    expect(shownText()).toBe('Cancel');

    await switchTo('en-US');
    await switchTo('zh-CN');
    expect(loads.map((load) => load.locale)).toEqual(['ru-RU', 'zh-CN', 'zh-CN']);
    await arrive(loads[2], zhCN);
    expect(shownText()).toBe('取消');
  });

  it('keeps the locale for a value that names none', async () => {
    const { cache, loads } = controlledDictionaries();
    renderPage(cache);
    await switchTo('ru');
    expect(i18n.locale).toBe('ru-RU');
    for (const value of ['fr', 'en-GB', '', null, 7]) {
      await switchTo(value);
      expect(i18n.locale).toBe('ru-RU');
    }
    expect(loads).toHaveLength(1);
  });

  it.each<[string, Locale, string[]]>([
    ['zh-Hans-CN', 'zh-CN', ['zh-CN']],
    ['ru', 'ru-RU', ['ru-RU']],
    ['en-GB', 'en-US', []],
    ['zh-TW', 'en-US', []],
  ])('starts from the webview language %s', (language, locale, loaded) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(language);
    const { cache, loads } = controlledDictionaries();
    renderPage(cache);
    expect(i18n.locale).toBe(locale);
    expect(lang()).toBe(locale);
    // English until the module arrives.
    expect(shownText()).toBe('Cancel');
    expect(loads.map((load) => load.locale)).toEqual(loaded);
  });

  it('loads the real dictionary modules', async () => {
    renderPage();
    await switchTo('zh-CN');
    expect(await screen.findByText('取消')).toBeTruthy();
    await switchTo('ru-RU');
    expect(await screen.findByText('Отмена')).toBeTruthy();
  });

  it('refuses to be used outside its provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useI18n())).toThrow(new Error('useI18n must be used within I18nProvider'));
  });
});
