import { useCallback, useEffect, useRef, useState } from 'react';
import { getRuntimeAppConfig } from '../../app/runtimeConfig';
import { AppTopBar } from '../../components/AppTopBar';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { PageState } from '../../components/PageState';
import { settingsDefaults } from '../../config/brandConfig';
import {
  SETTINGS_LANGUAGES,
  SETTINGS_THEME_COLORS,
  type UserSettings,
} from '../../config/validateSettingsDefaults';
import { formatIpcError } from '../../i18n/formatIpcError';
import { useI18n } from '../../i18n/I18nProvider';
import type { MessageKey } from '../../i18n/messages';
import { Icon } from '../../icons/Icon';
import { useSettings } from '../../settings/SettingsProvider';
import { applyTheme, themeColorOf } from '../../settings/theme';
import { SettingsColorGrid, SettingsNote, SettingsOptionCard, SettingsSwitchCard, type SettingsOption } from './SettingsCards';
import { formatBuildTime, needsReconnect, settingsChangeSet } from './settingsChanges';
import './settings.css';

export type SettingsLeaveResult = { reconnectRequired: boolean };

export type SettingsScreenProps = {
  onBack: (result: SettingsLeaveResult) => void;
  // The moment the page was built; the build's own unless a test hands in another.
  buildTime?: string;
};

type Field = keyof UserSettings;

const PROXY_MODE_OPTIONS = [
  { value: 'tun', icon: 'globe' },
  { value: 'system-proxy', icon: 'network-wired' },
] as const;

const REGION_OPTIONS = [
  { value: 'mainland-china', flag: 'cn' },
  { value: 'russia', flag: 'ru' },
  { value: 'iran', flag: 'ir' },
  { value: 'other', flag: 'un' },
] as const;

const THEME_OPTIONS = [
  { value: 'light', icon: 'sun' },
  { value: 'dark', icon: 'moon' },
  { value: 'system', icon: 'desktop' },
] as const;

function hasDiscordApplication(): boolean {
  const id = getRuntimeAppConfig().discordApplicationId;
  return typeof id === 'string' && id.trim() !== '';
}

// Edits a working copy of the settings; what differs from the last loaded or saved record is sent
// once, when the user leaves with the back button.
export function SettingsScreen({ onBack, buildTime = PAGE_BUILD_TIME }: SettingsScreenProps) {
  const { t, locale, setLocale } = useI18n();
  const { refreshSettings, updateSettings } = useSettings();
  const [working, setWorking] = useState<UserSettings>(settingsDefaults);
  const [baseline, setBaseline] = useState<UserSettings>(settingsDefaults);
  const [isLoading, setLoading] = useState(true);
  const [isSaving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [isResetOpen, setResetOpen] = useState(false);
  const mountedRef = useRef(false);
  const savingRef = useRef(false);
  // Texts are taken in the language current when a request ends.
  const tRef = useRef(t);
  tRef.current = t;

  const adopt = useCallback(
    (record: UserSettings) => {
      setBaseline(record);
      setWorking(record);
      setLocale(record.language);
      applyTheme(themeColorOf(record.themeColor), record.theme);
    },
    [setLocale],
  );

  const load = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    setSaveError(null);
    try {
      const reply = await refreshSettings();
      if (!mountedRef.current) return;
      if (reply.ok && reply.data) {
        adopt(reply.data);
        setSaveError(null);
      } else {
        setLoadError(formatIpcError(reply.error, { t: tRef.current }));
      }
    } catch {
      if (!mountedRef.current) return;
      setLoadError(tRef.current('settings.loadError.message'));
    }
    setLoading(false);
  }, [refreshSettings, adopt]);

  useEffect(() => {
    mountedRef.current = true;
    void load();
    return () => {
      mountedRef.current = false;
    };
  }, [load]);

  const change = <K extends Field>(field: K, value: UserSettings[K]) => {
    setSaveError(null);
    const next = { ...working, [field]: value };
    setWorking(next);
    if (field === 'language') setLocale(value);
    if (field === 'theme' || field === 'themeColor') applyTheme(themeColorOf(next.themeColor), next.theme);
  };

  const confirmReset = () => {
    if (savingRef.current) return;
    setWorking(settingsDefaults);
    setLocale(settingsDefaults.language);
    applyTheme(themeColorOf(settingsDefaults.themeColor), settingsDefaults.theme);
    setSaveError(null);
    setResetOpen(false);
  };

  const leave = async () => {
    if (isLoading || savingRef.current) return;
    if (loadError !== null) {
      onBack({ reconnectRequired: false });
      return;
    }
    const changes = settingsChangeSet(working, baseline);
    if (Object.keys(changes).length === 0) {
      onBack({ reconnectRequired: false });
      return;
    }
    savingRef.current = true;
    setSaving(true);
    setSaveError(null);
    let saved: UserSettings | null = null;
    try {
      const reply = await updateSettings(changes);
      if (reply.ok && reply.data) saved = reply.data;
      else if (mountedRef.current) setSaveError(formatIpcError(reply.error, { t: tRef.current }));
    } catch {
      if (mountedRef.current) setSaveError(tRef.current('settings.saveError.message'));
    }
    savingRef.current = false;
    if (!mountedRef.current) return;
    setSaving(false);
    if (saved === null) return;
    adopt(saved);
    onBack({ reconnectRequired: needsReconnect(changes) });
  };

  const switchCard = (
    field: 'localNodesEnabled' | 'adBlockPrimaryEnabled' | 'privacyProtectionEnabled' | 'autoConnect' | 'launchOnStartup' | 'discordPresenceEnabled',
    keys: { title: MessageKey; aria: MessageKey; description: MessageKey },
    icon: Parameters<typeof Icon>[0]['name'],
    disabled = false,
  ) => (
    <SettingsSwitchCard
      key={field}
      ariaLabel={t(keys.aria)}
      title={t(keys.title)}
      icon={icon}
      checked={working[field]}
      disabled={disabled}
      description={t(keys.description)}
      onText={t('settings.option.on')}
      offText={t('settings.option.off')}
      onToggle={(next) => change(field, next)}
    />
  );

  const options = <V extends string>(
    table: ReadonlyArray<{ value: V; icon?: string; flag?: string }>,
    labelKey: (value: V) => MessageKey,
  ): SettingsOption<V>[] =>
    table.map((option) => ({ ...option, label: t(labelKey(option.value)) }) as SettingsOption<V>);

  const isOtherRegion = working.usageRegion === 'other';

  let body;
  if (isLoading) {
    body = (
      <PageState
        className="page-state settings-page-state"
        icon={<Icon name="spinner" className="settings-loading-icon" />}
        hint={t('settings.loading.text')}
        ariaLabel={t('settings.loading.aria')}
      />
    );
  } else if (loadError !== null) {
    body = (
      <PageState
        className="page-state settings-page-state"
        icon={<Icon name="triangle-exclamation" className="settings-page-state__warning" />}
        title={t('settings.loadError.title')}
        hint={loadError}
      >
        <button type="button" className="settings-retry-button" onClick={() => void load()}>
          {t('settings.loadError.retry')}
        </button>
      </PageState>
    );
  } else {
    body = (
      <div className="settings-list" role="region" aria-label={t('settings.list.aria')}>
        {saveError !== null ? (
          <p className="settings-save-feedback" role="alert">
            <Icon name="triangle-exclamation" className="settings-save-feedback__icon" />
            <span>{saveError}</span>
          </p>
        ) : null}
        <SettingsOptionCard
          ariaLabel={t('settings.proxyMode.aria')}
          title={t('settings.proxyMode.title')}
          icon="shield-halved"
          options={options(PROXY_MODE_OPTIONS, (v) => `settings.proxyMode.option.${v}`)}
          value={working.proxyMode}
          columns={2}
          optionAriaLabel={(label) => t('settings.proxyMode.option.aria', { label })}
          description={t('settings.proxyMode.description')}
          onSelect={(value) => change('proxyMode', value)}
        />
        <SettingsOptionCard
          ariaLabel={t('settings.usageRegion.aria')}
          title={t('settings.usageRegion.title')}
          icon="earth-asia"
          options={options(REGION_OPTIONS, (v) => `settings.usageRegion.option.${v}`)}
          value={working.usageRegion}
          columns={2}
          optionAriaLabel={(label) => t('settings.usageRegion.option.aria', { label })}
          description={t('settings.usageRegion.description')}
          onSelect={(value) => change('usageRegion', value)}
        />
        {switchCard(
          'localNodesEnabled',
          {
            title: 'settings.localNodes.title',
            aria: 'settings.localNodes.aria',
            description: isOtherRegion ? 'settings.localNodes.descriptionOther' : 'settings.localNodes.description',
          },
          'location-dot',
          isOtherRegion,
        )}
        {switchCard(
          'adBlockPrimaryEnabled',
          { title: 'settings.adBlock.title', aria: 'settings.adBlock.aria', description: 'settings.adBlock.description' },
          'rectangle-ad',
        )}
        {switchCard(
          'privacyProtectionEnabled',
          { title: 'settings.privacy.title', aria: 'settings.privacy.aria', description: 'settings.privacy.description' },
          'user-shield',
        )}
        <article className="card-shell settings-card settings-dns-card" aria-label={t('settings.secureDns.aria')}>
          <h2 className="settings-card__title">
            <span className="settings-card__title-icon">
              <Icon name="network-wired" />
            </span>
            <span className="settings-card__title-text">{t('settings.secureDns.title')}</span>
          </h2>
          <input
            className="settings-dns-input"
            type="text"
            spellCheck={false}
            autoComplete="off"
            aria-label={t('settings.secureDns.inputAria')}
            placeholder={t('settings.secureDns.placeholder')}
            value={working.secureDns}
            onChange={(event) => change('secureDns', event.target.value)}
          />
          <SettingsNote>{t('settings.secureDns.note')}</SettingsNote>
        </article>
        {switchCard(
          'autoConnect',
          {
            title: 'settings.autoConnect.title',
            aria: 'settings.autoConnect.aria',
            description: 'settings.autoConnect.description',
          },
          'bolt',
        )}
        {switchCard(
          'launchOnStartup',
          {
            title: 'settings.launchOnStartup.title',
            aria: 'settings.launchOnStartup.aria',
            description: 'settings.launchOnStartup.description',
          },
          'power-off',
        )}
        {hasDiscordApplication()
          ? switchCard(
              'discordPresenceEnabled',
              {
                title: 'settings.discordPresence.title',
                aria: 'settings.discordPresence.aria',
                description: 'settings.discordPresence.description',
              },
              'discord',
            )
          : null}
        <SettingsOptionCard
          ariaLabel={t('settings.theme.aria')}
          title={t('settings.theme.title')}
          icon="circle-half-stroke"
          options={options(THEME_OPTIONS, (v) => `settings.theme.option.${v}`)}
          value={working.theme}
          columns={3}
          optionAriaLabel={(label) => t('settings.theme.option.aria', { label })}
          onSelect={(value) => change('theme', value)}
        />
        <SettingsColorGrid
          ariaLabel={t('settings.themeColor.aria')}
          title={t('settings.themeColor.title')}
          gridAriaLabel={t('settings.themeColor.gridAria')}
          swatches={SETTINGS_THEME_COLORS.map((value) => ({
            value,
            label: t(`settings.themeColor.option.${value}`),
            color: themeColorOf(value),
          }))}
          value={working.themeColor}
          swatchAriaLabel={(color) => t('settings.themeColor.option.aria', { color })}
          onSelect={(value) => change('themeColor', value)}
        />
        <SettingsOptionCard
          ariaLabel={t('settings.language.aria')}
          title={t('settings.language.title')}
          icon="language"
          options={SETTINGS_LANGUAGES.map((value) => ({ value, label: t(`settings.language.option.${value}`) }))}
          value={working.language}
          columns={3}
          optionAriaLabel={(label) => t('settings.language.option.aria', { label })}
          description={t('settings.language.description')}
          onSelect={(value) => change('language', value)}
        />
        <p className="settings-build-info">
          <Icon name="circle-info" className="settings-card__description-icon" />
          <span>{t('settings.buildInfo', { datetime: formatBuildTime(buildTime, locale) })}</span>
        </p>
      </div>
    );
  }

  return (
    <section className="app-screen settings-screen" aria-label={t('settings.page.aria')}>
      <div className="app-topbar-shell">
        <AppTopBar
          className="settings-header"
          title={t('settings.title')}
          backLabel={t('settings.back.aria')}
          backDisabled={isLoading || isSaving}
          backIconClassName={isSaving ? 'loading-spinner settings-back-spinner' : undefined}
          onBack={() => void leave()}
          right={
            <button
              type="button"
              className="app-topbar-action settings-reset-button"
              aria-label={t('settings.reset.aria')}
              disabled={isLoading || isSaving || loadError !== null}
              onClick={() => setResetOpen(true)}
            >
              <Icon name="rotate-left" className="app-topbar-icon" />
            </button>
          }
        />
        {body}
      </div>
      <ConfirmDialog
        open={isResetOpen}
        title={t('settings.reset.dialog.title')}
        description={
          <>
            {t('settings.reset.dialog.desc1')}
            <br />
            {t('settings.reset.dialog.desc2')}
          </>
        }
        cancelText={t('settings.reset.dialog.cancel')}
        confirmText={t('settings.reset.dialog.confirm')}
        onConfirm={confirmReset}
        onCancel={() => setResetOpen(false)}
      />
    </section>
  );
}
