import { defineStore } from 'pinia'
import { App } from '../backend.js'
import { setActiveLanguage } from '../i18n.js'

export const useSettingsStore = defineStore('settings', {
  state: () => ({
    animatedBackground: true,
    sendErrorReports: true,
    language: 'en',
    supportedLanguages: {},
    // Bytes per second; 0 for none.
    downloadLimit: 0,
  }),
  actions: {
    async load() {
      this.animatedBackground = Boolean(await App.GetAnimatedBackground())
      this.sendErrorReports = Boolean(await App.GetSendErrorReports())
      this.supportedLanguages = (await App.GetSupportedLanguages()) ?? {}
      this.language = await App.GetLanguage()
      setActiveLanguage(this.$i18n, this.language)
      this.downloadLimit = Number(await App.GetDownloadLimit()) || 0
    },
    async setDownloadLimit(bytesPerSecond) {
      await App.SetDownloadLimit(bytesPerSecond)
      this.downloadLimit = bytesPerSecond
    },
    async loadAnimatedBackground() {
      this.animatedBackground = Boolean(await App.GetAnimatedBackground())
    },
    async setAnimatedBackground(value) {
      await App.SetAnimatedBackground(value)
      this.animatedBackground = value
    },
    async setSendErrorReports(value) {
      await App.SetSendErrorReports(value)
      this.sendErrorReports = value
    },
    async setLanguage(code) {
      await App.SetLanguage(code)
      this.language = code
      setActiveLanguage(this.$i18n, code)
    },
  },
})
