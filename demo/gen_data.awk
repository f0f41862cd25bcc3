# Generates the sample data of the demo installation: tables in the
# dBASE III layout, a text report and a company settings file, all in code
# page 852. The numbers come from a fixed-seed generator of its own, so the
# files are the same byte for byte on every machine and with every awk.
#
#   LC_ALL=C awk -v out=DIR -f gen_data.awk

function rnd(n) {  # 0 .. n-1 (Park-Miller; every product stays exact in a double)
    seed = (seed * 16807) % 2147483647
    return int(seed / 2147483647 * n)
}

function pick(list, count) { return list[1 + rnd(count)] }

# UTF-8 Polish letters to code page 852 (the awk runs in the C locale, so
# the patterns are plain byte sequences).
function cp852(s) {
    gsub(/ą/, "\245", s); gsub(/ć/, "\206", s); gsub(/ę/, "\251", s)
    gsub(/ł/, "\210", s); gsub(/ń/, "\344", s); gsub(/ó/, "\242", s)
    gsub(/ś/, "\230", s); gsub(/ź/, "\253", s); gsub(/ż/, "\276", s)
    gsub(/Ą/, "\244", s); gsub(/Ć/, "\217", s); gsub(/Ę/, "\250", s)
    gsub(/Ł/, "\235", s); gsub(/Ń/, "\343", s); gsub(/Ó/, "\340", s)
    gsub(/Ś/, "\227", s); gsub(/Ź/, "\215", s); gsub(/Ż/, "\275", s)
    return s
}

# A character field: cut or padded with blanks to its width. Widths count
# code page 852 bytes, so the text is converted first.
function field(s, width) {
    s = cp852(s)
    if (length(s) > width) s = substr(s, 1, width)
    return sprintf("%-" width "s", s)
}

function le16(v) { return sprintf("%c%c", v % 256, int(v / 256) % 256) }
function le32(v) { return le16(v % 65536) le16(int(v / 65536)) }
function zeros(n,    s) { s = ""; while (n-- > 0) s = s sprintf("%c", 0); return s }

# dBASE III table: header, field descriptors, records, end mark.
# Fields are declared beforehand in fname[], ftype[], flen[], fdec[].
function dbf_begin(file, fields, records,    i, header, size) {
    size = 1
    for (i = 1; i <= fields; i++) size += flen[i]
    header = 32 + 32 * fields + 1
    printf "%c%c%c%c", 3, 95, 11, 28 > file  # last update 1995-11-28
    printf "%s%s%s%s", le32(records), le16(header), le16(size), zeros(20) > file
    for (i = 1; i <= fields; i++)
        printf "%s%s%s%c%c%s", fname[i], zeros(11 - length(fname[i])), ftype[i], zeros(4), \
            flen[i], fdec[i], zeros(14) > file
    printf "%c", 13 > file
}
function dbf_end(file) { printf "%c", 26 > file; close(file) }

function amount(limit) { return (rnd(limit * 100) + 1) / 100 }
function date_of(year, day,    m, d) {  # day 0..359 of the year, 30-day months
    m = int(day / 30) + 1; d = day % 30 + 1
    if (m == 2 && d > 28) d = 28
    return sprintf("19%02d%02d%02d", year, m, d)
}

# One year's journal: every document with its contractor, accounts and amounts.
function journal(f, year, n_documents,    r, day, w, p, net, k) {
    split("LP DATA NR_DOK KONTRAH NAZWA OPIS KONTO_WN KONTO_MA KWOTA VAT", fname, " ")
    split("N D C C C C C C N N", ftype, " ")
    split("7 8 16 8 40 40 12 12 14 12", flen, " ")
    split("0 0 0 0 0 0 0 0 2 2", fdec, " ")
    dbf_begin(f, 10, n_documents)
    for (r = 1; r <= n_documents; r++) {
        day = int(r * 360 / n_documents)
        w = 1 + rnd(17)
        p = w <= 9 ? prefix[w] : "NK"
        net = amount(w == 5 ? 40000 : 8000)
        k = 1 + rnd(n_contractors)
        printf "%s%7d%s%s%s%s%s%s%s%14.2f%12.2f", rnd(200) ? " " : "*", r, date_of(year, day),
            field(sprintf("%s/%04d/%02d", p, 1 + rnd(3000), year), 16),
            field(sprintf("K%05d", k), 8), field(cname[k], 40),
            field(what[w] " - " month[1 + int(day / 30)], 40),
            field(acc[1 + rnd(n_accounts)], 12), field(acc[1 + rnd(n_accounts)], 12),
            net, (w <= 2 || w == 9) ? int(net * 22 + 0.5) / 100 : 0 > f
    }
    dbf_end(f)
}

BEGIN {
    seed = 20251
    split("Kowalski Nowak Wiśniewski Wójcik Kowalczyk Kamiński Lewandowski Zieliński " \
          "Szymański Woźniak Dąbrowski Kozłowski Jankowski Mazur Kwiatkowski Krawczyk " \
          "Piotrowski Grabowski Nowakowski Pawłowski Michalski Nowicki Adamczyk Dudek " \
          "Zając Wieczorek Jabłoński Król Majewski Olszewski Jaworski Wróbel Malinowski " \
          "Pawlak Witkowski Walczak Stępień Górski Rutkowski Michalak Sikora Ostrowski " \
          "Baran Duda Szewczyk Tomaszewski Pietrzak Marciniak Wróblewski Zalewski Jakubowski " \
          "Jasiński Zawadzki Sadowski Bąk Chmielewski Włodarczyk Borkowski Czarnecki Sawicki " \
          "Sokołowski Urbański Kubiak Maciejewski Szczepański Kucharski Wilk Kalinowski Lis " \
          "Mazurek Wysocki Adamski Kaźmierczak Wasilewski Sobczak Czerwiński Andrzejewski " \
          "Cieślak Głowacki Zakrzewski Kołodziej Sikorski Krajewski Gajewski Szymczak " \
          "Szulc Baranowski Laskowski Brzeziński Makowski Ziółkowski Przybylski", surname, " ")
    n_surname = 0; for (i in surname) n_surname++
    split("Przedsiębiorstwo Handlowe|Zakład Usługowy|Hurtownia Spożywcza|" \
          "Firma Transportowa|Spółdzielnia Pracy|Zakład Stolarski|Piekarnia|" \
          "Przedsiębiorstwo Budowlane|Biuro Rachunkowe|Hurtownia Materiałów Budowlanych|" \
          "Sklep Wielobranżowy|Zakład Mechaniki Pojazdowej|Drukarnia|Apteka|" \
          "Gospodarstwo Ogrodnicze|Przetwórnia Owoców|Zakład Krawiecki|Kwiaciarnia", kind, "|")
    n_kind = 18
    split("s.c.|Sp. z o.o.|S.A.|i Syn|i Wspólnicy|Spółka Jawna|||", form, "|")
    n_form = 9
    split("Mickiewicza|Słowackiego|Kościuszki|Piłsudskiego|Żeromskiego|Długa|Polna|Leśna|" \
          "Ogrodowa|Lipowa|Kolejowa|Szkolna|Kwiatowa|Słoneczna|Krótka|Sienkiewicza|" \
          "Reymonta|Prusa|Konopnickiej|Chopina|Wojska Polskiego|3 Maja|Grunwaldzka|" \
          "Żwirki i Wigury|Łąkowa|Źródlana|Ściegiennego|Wąska|Jagiellońska|Traugutta", street, "|")
    n_street = 30
    split("Warszawa 00|Kraków 30|Łódź 90|Wrocław 50|Poznań 60|Gdańsk 80|Szczecin 70|" \
          "Bydgoszcz 85|Lublin 20|Katowice 40|Białystok 15|Częstochowa 42|Radom 26|" \
          "Toruń 87|Kielce 25|Rzeszów 35|Olsztyn 10|Opole 45|Zielona Góra 65|Płock 09|" \
          "Elbląg 82|Wałbrzych 58|Gorzów Wielkopolski 66|Tarnów 33|Koszalin 75|Kalisz 62|" \
          "Legnica 59|Grudziądz 86|Słupsk 76|Jastrzębie-Zdrój 44|Nowy Sącz 33|Jelenia Góra 58|" \
          "Siedlce 08|Mysłowice 41|Piła 64|Ostrów Wielkopolski 63|Łomża 18|Żyrardów 96", city, "|")
    n_city = 38
    split("styczeń luty marzec kwiecień maj czerwiec lipiec sierpień wrzesień październik " \
          "listopad grudzień", month, " ")
    split("STYCZEŃ LUTY MARZEC KWIECIEŃ MAJ CZERWIEC LIPIEC SIERPIEŃ WRZESIEŃ PAŹDZIERNIK " \
          "LISTOPAD GRUDZIEŃ", month_caps, " ")

    # ------------------------------------------------ contractors
    n_contractors = 2400
    f = out "/KONTRAH.DBF"
    split("KOD NAZWA ULICA KOD_POCZ MIASTO NIP TELEFON", fname, " ")
    split("C C C C C C C", ftype, " ")
    split("8 50 35 6 25 13 15", flen, " ")
    split("0 0 0 0 0 0 0", fdec, " ")
    dbf_begin(f, 7, n_contractors)
    for (r = 1; r <= n_contractors; r++) {
        name = pick(kind, n_kind) " " pick(surname, n_surname)
        if (rnd(3) == 0) name = name " " pick(form, n_form)
        c = pick(city, n_city)
        pos = match(c, / [0-9][0-9]$/)
        town = substr(c, 1, pos - 1); code = substr(c, pos + 1)
        cname[r] = name
        printf " %s%s%s%s%s%s%s", field(sprintf("K%05d", r), 8), field(name, 50),
            field("ul. " pick(street, n_street) " " (1 + rnd(120)) (rnd(4) ? "" : "/" (1 + rnd(40))), 35),
            field(sprintf("%s-%03d", code, rnd(1000)), 6), field(town, 25),
            field(sprintf("%03d-%03d-%02d-%02d", 100 + rnd(900), rnd(1000), rnd(100), rnd(100)), 13),
            field(rnd(5) ? sprintf("(0%02d) %03d-%02d-%02d", 10 + rnd(90), rnd(1000), rnd(100), rnd(100)) : "", 15) > f
    }
    dbf_end(f)

    # ------------------------------------------------ chart of accounts with balances
    f = out "/KONTA.DBF"
    split("NUMER NAZWA BO_WN BO_MA OBR_WN OBR_MA", fname, " ")
    split("C C N N N N", ftype, " ")
    split("12 40 14 14 14 14", flen, " ")
    split("0 0 2 2 2 2", fdec, " ")
    split("010 Środki trwałe|020 Wartości niematerialne i prawne|070 Umorzenie środków trwałych|" \
          "100 Kasa|130 Rachunek bieżący|131 Rachunek walutowy|140 Krótkoterminowe papiery wartościowe|" \
          "220 Rozrachunki publicznoprawne|222 Rozliczenie VAT należnego|223 Rozliczenie VAT naliczonego|" \
          "230 Rozrachunki z tytułu wynagrodzeń|234 Pozostałe rozrachunki z pracownikami|" \
          "300 Rozliczenie zakupu|310 Materiały|330 Towary|400 Amortyzacja|401 Zużycie materiałów i energii|" \
          "402 Usługi obce|403 Podatki i opłaty|404 Wynagrodzenia|405 Ubezpieczenia społeczne|" \
          "409 Pozostałe koszty rodzajowe|490 Rozliczenie kosztów|700 Sprzedaż towarów|" \
          "701 Sprzedaż usług|730 Wartość sprzedanych towarów|750 Przychody finansowe|" \
          "751 Koszty finansowe|760 Pozostałe przychody operacyjne|761 Pozostałe koszty operacyjne|" \
          "800 Kapitał podstawowy|820 Rozliczenie wyniku finansowego|860 Wynik finansowy", synth, "|")
    n_synth = 33
    n_accounts = 0
    for (s = 1; s <= n_synth; s++) {
        number = substr(synth[s], 1, 3); title = substr(synth[s], 5)
        subs = 1 + rnd(12)
        for (k = 1; k <= subs; k++) {
            acc[++n_accounts] = sprintf("%s-%02d", number, k)
            accname[n_accounts] = title (subs > 1 ? " - " pick(month, 12) : "")
        }
    }
    for (r = 1; r <= 600; r++) {  # settlements with each of the first contractors
        acc[++n_accounts] = sprintf("%s-%05d", rnd(2) ? "201" : "202", r)
        accname[n_accounts] = cname[r]
    }
    dbf_begin(f, 6, n_accounts)
    for (r = 1; r <= n_accounts; r++) {
        wn = rnd(3) ? amount(50000) : 0; ma = rnd(3) ? amount(50000) : 0
        printf " %s%s%14.2f%14.2f%14.2f%14.2f", field(acc[r], 12), field(accname[r], 40),
            rnd(2) ? amount(20000) : 0, rnd(2) ? amount(20000) : 0, wn, ma > f
    }
    dbf_end(f)

    # ------------------------------------------------ journals of documents, one per year
    split("Faktura VAT zakupu|Faktura VAT sprzedaży|Wyciąg bankowy|Raport kasowy|Lista płac|" \
          "Amortyzacja środków trwałych|Nota księgowa|Polecenie przelewu|Korekta faktury|" \
          "Rachunek za energię|Opłata za telefon|Zakup materiałów biurowych|Zaliczka na podatek|" \
          "Składki ZUS|Przyjęcie towaru|Wydanie towaru|Delegacja służbowa", what, "|")
    split("FZ FS WB RK LP AM NK PP KF", prefix, " ")
    journal(out "/DOKUM93.DBF", 93, 10000)
    journal(out "/DOKUM94.DBF", 94, 11000)
    journal(out "/DOKUM.DBF", 95, 13500)

    # ------------------------------------------------ turnover report
    f = out "/RAPORT.TXT"
    for (m = 1; m <= 12; m++) {
        printf "%s\r\n", cp852("ZESTAWIENIE OBROTÓW I SALD - " month_caps[m] " 1995") > f
        printf "%s\r\n", cp852("Firma: Przedsiębiorstwo Handlowo-Usługowe \"Kwota\" s.c., Łódź") > f
        printf "%s\r\n\r\n", cp852("Konto        Nazwa konta                          Obroty Wn       Obroty Ma          Saldo") > f
        for (r = 1; r <= n_accounts; r += 3) {
            wn = amount(30000); ma = amount(30000)
            printf "%-12s %s %14.2f  %14.2f  %14.2f\r\n", acc[r], field(accname[r], 32),
                wn, ma, wn - ma > f
        }
        printf "\r\n%s\r\n\f", cp852("Sporządził: Główna księgowa  Zatwierdził: Właściciel") > f
    }
    close(f)

    # ------------------------------------------------ company settings
    f = out "/FIRMA.CFG"
    printf "%s\r\n", cp852("[Firma]") > f
    printf "%s\r\n", cp852("Nazwa=Przedsiębiorstwo Handlowo-Usługowe \"Kwota\" s.c.") > f
    printf "%s\r\n", cp852("Adres=ul. Piotrkowska 104, 90-926 Łódź") > f
    printf "%s\r\n", cp852("NIP=725-001-12-34") > f
    printf "%s\r\n", cp852("REGON=470123456") > f
    printf "%s\r\n", cp852("Urząd=Urząd Skarbowy Łódź-Śródmieście") > f
    printf "%s\r\n", cp852("[Księgowość]") > f
    printf "%s\r\n", cp852("RokObrotowy=1995") > f
    printf "%s\r\n", cp852("Waluta=zł") > f
    printf "%s\r\n", cp852("StawkaVAT=22") > f
    printf "%s\r\n", cp852("Księgowa=Zofia Wiśniewska") > f
    close(f)
}
