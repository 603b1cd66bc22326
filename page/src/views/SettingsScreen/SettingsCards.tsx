import { useId, type CSSProperties, type ReactNode } from 'react';
import { FlagIcon } from '../../flags/FlagIcon';
import { Icon, type IconProps } from '../../icons/Icon';

type IconName = IconProps['name'];

export type SettingsOption<V extends string> = {
  value: V;
  label: string;
  icon?: IconName;
  flag?: string;
};

function CardTitle({ icon, title, id }: { icon: ReactNode; title: string; id?: string }) {
  return (
    <h2 className="settings-card__title" id={id}>
      <span className="settings-card__title-icon">{icon}</span>
      <span className="settings-card__title-text">{title}</span>
    </h2>
  );
}

function Description({ id, children }: { id?: string; children: ReactNode }) {
  return (
    <p className="settings-card__description" id={id}>
      <Icon name="circle-info" className="settings-card__description-icon" />
      <span>{children}</span>
    </p>
  );
}

export type SettingsOptionCardProps<V extends string> = {
  ariaLabel: string;
  title: string;
  icon: IconName;
  options: ReadonlyArray<SettingsOption<V>>;
  value: V;
  columns: 2 | 3;
  optionAriaLabel: (label: string) => string;
  description?: string;
  onSelect: (value: V) => void;
};

export function SettingsOptionCard<V extends string>({
  ariaLabel,
  title,
  icon,
  options,
  value,
  columns,
  optionAriaLabel,
  description,
  onSelect,
}: SettingsOptionCardProps<V>) {
  return (
    <article className="card-shell settings-card settings-option-card" aria-label={ariaLabel}>
      <CardTitle icon={<Icon name={icon} />} title={title} />
      <div className={`settings-option-grid settings-option-grid--${columns}`}>
        {options.map((option) => {
          const active = option.value === value;
          return (
            <button
              key={option.value}
              type="button"
              className={active ? 'settings-option-button settings-option-button--active' : 'settings-option-button'}
              aria-pressed={active}
              aria-label={optionAriaLabel(option.label)}
              onClick={() => onSelect(option.value)}
            >
              {option.flag ? (
                <FlagIcon
                  countryCode={option.flag}
                  className="settings-option-flag"
                  imageClassName="settings-option-flag__image"
                  fallbackClassName="settings-option-flag__fallback"
                />
              ) : option.icon ? (
                <Icon name={option.icon} className="settings-option-button__icon" />
              ) : null}
              <span className="settings-option-button__label">{option.label}</span>
            </button>
          );
        })}
      </div>
      {description ? <Description>{description}</Description> : null}
    </article>
  );
}

export type SettingsSwitchCardProps = {
  ariaLabel: string;
  title: string;
  icon: IconName;
  checked: boolean;
  disabled?: boolean;
  description?: string;
  onText: string;
  offText: string;
  onToggle: (next: boolean) => void;
};

export function SettingsSwitchCard({
  ariaLabel,
  title,
  icon,
  checked,
  disabled = false,
  description,
  onText,
  offText,
  onToggle,
}: SettingsSwitchCardProps) {
  const descriptionId = useId();
  return (
    <article className="card-shell settings-card settings-switch-card" aria-label={ariaLabel}>
      <div className="settings-switch-card__row">
        <CardTitle icon={<Icon name={icon} />} title={title} />
        <button
          type="button"
          role="switch"
          className="settings-switch"
          aria-checked={checked}
          aria-label={title}
          aria-describedby={description ? descriptionId : undefined}
          disabled={disabled}
          onClick={() => {
            if (!disabled) onToggle(!checked);
          }}
        >
          <span className="settings-switch__text">{checked ? onText : offText}</span>
          <span className="settings-switch__track" aria-hidden="true">
            <span className="settings-switch__thumb" />
          </span>
        </button>
      </div>
      {description ? <Description id={descriptionId}>{description}</Description> : null}
    </article>
  );
}

export type ColorSwatch<V extends string> = { value: V; label: string; color: string };

export type SettingsColorGridProps<V extends string> = {
  ariaLabel: string;
  title: string;
  gridAriaLabel: string;
  swatches: ReadonlyArray<ColorSwatch<V>>;
  value: V;
  swatchAriaLabel: (label: string) => string;
  onSelect: (value: V) => void;
};

export function SettingsColorGrid<V extends string>({
  ariaLabel,
  title,
  gridAriaLabel,
  swatches,
  value,
  swatchAriaLabel,
  onSelect,
}: SettingsColorGridProps<V>) {
  return (
    <article className="card-shell settings-card settings-color-card" aria-label={ariaLabel}>
      <CardTitle icon={<Icon name="palette" />} title={title} />
      <div className="settings-color-grid" role="group" aria-label={gridAriaLabel}>
        {swatches.map((swatch) => {
          const active = swatch.value === value;
          return (
            <button
              key={swatch.value}
              type="button"
              className={active ? 'settings-color-swatch settings-color-swatch--active' : 'settings-color-swatch'}
              style={{ '--settings-color-swatch': swatch.color } as CSSProperties}
              aria-pressed={active}
              aria-label={swatchAriaLabel(swatch.label)}
              onClick={() => onSelect(swatch.value)}
            >
              <span className="settings-color-swatch__fill">
                {active ? <Icon name="check" className="settings-color-swatch__check" /> : null}
              </span>
            </button>
          );
        })}
      </div>
    </article>
  );
}

export function SettingsNote({ children }: { children: ReactNode }) {
  return <Description>{children}</Description>;
}
