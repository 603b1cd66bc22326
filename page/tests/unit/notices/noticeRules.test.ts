import { describe, expect, it } from 'vitest';
import { buildAnnouncementNotice } from '../../../src/notices/announcement';
import { chooseShownNotice, INITIAL_NOTICE_STATE, noticeReducer, visibleNoticeQueue, type NoticeAction } from '../../../src/notices/noticeQueue';
import { downloadProgressOf } from '../../../src/notices/NoticeLayer';
import { buildVersionControlNotice } from '../../../src/notices/versionControl';

describe('version control', () => {
  it.each([
    ['1.1.0', '1.0.9', '1.1.0', null],
    ['1.1.0', '1.2', '1.3', 'required'],
    ['1.1.0', '1.0', '1.1.1', 'optional'],
    ['1.1', '1.1.0', '1.1.0', null],
    ['v1.1.0-beta', '1.1.0', '1.1.0', null],
    ['1.1.0', 'none', '1.2', null],
    ['1.1.0', '1.1.0', 'latest', null],
    ['1.10', '1.9', '1.9', null],
  ])('current %s, minimum %s, latest %s: %s', (currentVersion, minVersion, latestVersion, kind) => {
    const notice = buildVersionControlNotice({ currentVersion, minVersion, latestVersion, downloadUrl: 'https://dl.example/app' });
    expect(notice?.kind ?? null).toBe(kind);
  });

  it.each([
    ['https://dl.example/app.dmg', 'https://dl.example/app.dmg'],
    ['  http://dl.example/a b  ', 'http://dl.example/a%20b'],
    ['file:///etc/passwd', null],
    ['javascript:alert(1)', null],
    ['/relative/app.dmg', null],
    [42, null],
  ])('keeps the download address %j only as an http(s) address', (downloadUrl, kept) => {
    const notice = buildVersionControlNotice({ currentVersion: '1.0', minVersion: '2.0', latestVersion: '2.0', downloadUrl });
    expect(notice?.kind).toBe('required');
    expect(notice?.downloadUrl).toBe(kept);
  });
});

describe('client announcement', () => {
  const reply = (fields: Record<string, unknown>) => ({
    id: 'n-1',
    message: { chinese: '', english: ' Maintenance tonight ', russian: 'Обслуживание' },
    notifyTimes: 3,
    shownTimes: 1,
    ...fields,
  });

  it.each([
    ['shown as often as asked', reply({ shownTimes: 3 }), 'zh-CN', null],
    ['never to be shown', reply({ notifyTimes: 0 }), 'en-US', null],
    ['without any text', reply({ message: { chinese: ' ', english: null } }), 'en-US', null],
    ['blank in the own language', reply({}), 'zh-CN', 'Maintenance tonight'],
    ['in the own language', reply({}), 'ru-RU', 'Обслуживание'],
    ['with fractional counts', reply({ notifyTimes: 2.9, shownTimes: 1.9 }), 'en-US', 'Maintenance tonight'],
    ['with a shown count of 2.9 against 2', reply({ notifyTimes: 2, shownTimes: 2.9 }), 'en-US', null],
  ] as const)('%s', (_name, value, locale, message) => {
    expect(buildAnnouncementNotice(value, locale)?.message ?? null).toBe(message);
  });
});

describe('notice queue', () => {
  const apply = (...actions: NoticeAction[]) => actions.reduce(noticeReducer, INITIAL_NOTICE_STATE);
  const optional = buildVersionControlNotice({ currentVersion: '1', minVersion: '1', latestVersion: '2', downloadUrl: null });
  const required = buildVersionControlNotice({ currentVersion: '1', minVersion: '2', latestVersion: '2', downloadUrl: null });
  const announcement = (id: string) => ({ id, message: id, notifyTimes: 1, shownTimes: 0 });

  it('keys entries, replaces them in place and shows the lowest priority first', () => {
    const state = apply(
      { type: 'settings-reconnect-required' },
      { type: 'runtime-config-changed' },
      { type: 'settings-reconnect-required' },
      { type: 'client-announcement-detected', notice: announcement('a'), previousKey: null },
      { type: 'client-announcement-detected', notice: announcement('b'), previousKey: 'client-announcement:a' },
      { type: 'due-invoices-detected', count: 1 },
      { type: 'due-invoices-detected', count: 4 },
      { type: 'version-control-detected', notice: optional },
    );
    const queue = visibleNoticeQueue(state);
    expect(queue.map((entry) => [entry.key, entry.priority])).toEqual([
      ['settings-reconnect-required', 41],
      ['runtime-config-changed', 40],
      ['client-announcement:b', 30],
      ['due-invoices', 10],
      ['version-control-optional', 20],
    ]);
    expect(queue[3]).toMatchObject({ count: 4 });

    const order: string[] = [];
    let current = state;
    for (let shown = chooseShownNotice(visibleNoticeQueue(current), false, false); shown; ) {
      if (shown.kind !== 'queued') throw new Error('only queued notices here');
      order.push(shown.entry.key);
      current = noticeReducer(
        current,
        shown.entry.key === 'version-control-optional'
          ? { type: 'dismiss-version-control-notice' }
          : { type: 'dismiss-notice', key: shown.entry.key },
      );
      shown = chooseShownNotice(visibleNoticeQueue(current), false, false);
    }
    expect(order).toEqual([
      'due-invoices',
      'version-control-optional',
      'client-announcement:b',
      'runtime-config-changed',
      'settings-reconnect-required',
    ]);
  });

  it('puts the download and a required update in front of the queue, never into it', () => {
    const state = apply({ type: 'due-invoices-detected', count: 2 }, { type: 'version-control-detected', notice: required });
    const queue = visibleNoticeQueue(state);
    expect(queue.map((entry) => entry.key)).toEqual(['due-invoices']);
    expect(chooseShownNotice(queue, true, true)).toEqual({ kind: 'singbox-download' });
    expect(chooseShownNotice(queue, false, true)).toEqual({ kind: 'version-control-required' });
    expect(chooseShownNotice(queue, false, false)).toMatchObject({ kind: 'queued', entry: { key: 'due-invoices' } });
  });
});

describe('download progress', () => {
  const formatBytes = (bytes: number) => ({ value: String(bytes / 1000), unit: 'KB' });
  it.each([
    [null, null],
    [{ downloadedBytes: 10, totalBytes: 0 }, null],
    [{ downloadedBytes: 10, totalBytes: -5 }, null],
    [{ downloadedBytes: 2500, totalBytes: 10000 }, { percent: 25, label: '2.5 KB / 10 KB' }],
    [{ downloadedBytes: 12000, totalBytes: 10000 }, { percent: 100, label: '12 KB / 10 KB' }],
  ])('%j gives %j', (progress, expected) => {
    expect(downloadProgressOf(progress, formatBytes)).toEqual(expected);
  });
});
